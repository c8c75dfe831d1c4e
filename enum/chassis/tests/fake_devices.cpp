/*
 * Serves a fixed device list to chassis discovery and fails on request. Each open() counts itself
 * and either returns null or hands out a walk over the shared list. A device's fails value makes
 * one step of that walk fail, either reaching the device or reading one property. Walks raise and
 * lower a shared counter, so a test can tell whether each was released.
 */
#include "fake_devices.h"

namespace qor::chassis_enum::test {
namespace {

class FakeWalk : public PciDeviceWalk {
public:
    FakeWalk(const std::vector<FakeDevice>& list, int& open_walks) : list_(list), open_walks_(open_walks) {
        ++open_walks_;
    }
    ~FakeWalk() override { --open_walks_; }

    Next next() override {
        ++at_;
        if (at_ >= list_.size()) return Next::end;
        return list_[at_].fails == Fails::enumeration ? Next::failed : Next::device;
    }
    bool description(std::string& out) override { return read(Fails::description, list_[at_].description, out); }
    bool class_name(std::string& out) override { return read(Fails::class_name, list_[at_].class_name, out); }
    bool instance_id(std::string& out) override { return read(Fails::instance_id, list_[at_].instance_id, out); }
    bool parent_id(std::string& out) override { return read(Fails::parent_id, list_[at_].parent_id, out); }
    bool bus_number(uint32_t& out) override {
        if (list_[at_].fails == Fails::bus_number) return false;
        out = list_[at_].bus;
        return true;
    }

private:
    bool read(Fails which, const std::string& value, std::string& out) const {
        if (list_[at_].fails == which) return false;
        out = value;
        return true;
    }
    // Refers to the owner's list and counter, so the FakeDevices must outlive its walks.
    const std::vector<FakeDevice>& list_;
    int& open_walks_;
    size_t at_ = size_t(-1);
};

}  // namespace

std::unique_ptr<PciDeviceWalk> FakeDevices::open() {
    ++opens;
    // With refuse_open_after at 1 the first open succeeds and the second is refused; a negative
    // value turns this off.
    if (refuse_open || (refuse_open_after >= 0 && opens > refuse_open_after)) return nullptr;
    return std::make_unique<FakeWalk>(list_, open_walks);
}

}  // namespace qor::chassis_enum::test
