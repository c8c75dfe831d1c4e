// Device lists for discovery tests: each entry answers its reads as written, or fails the one
// read it names.
#pragma once

#include <string>
#include <vector>

#include "chassis_discovery.h"

namespace qor::chassis_enum::test {

enum class Fails { none, description, class_name, instance_id, parent_id, bus_number, enumeration };

struct FakeDevice {
    std::string instance_id;
    std::string parent_id;
    uint32_t bus = 0;
    std::string description = "PCI Express Downstream Switch Port";
    std::string class_name = "System";
    Fails fails = Fails::none;
};

class FakeDevices : public PciDevices {
public:
    explicit FakeDevices(std::vector<FakeDevice> list) : list_(std::move(list)) {}
    std::unique_ptr<PciDeviceWalk> open() override;

    bool refuse_open = false;
    int refuse_open_after = -1;  // opens that succeed before every later one fails; -1: never
    int opens = 0;
    int open_walks = 0;  // walks not yet destroyed

private:
    std::vector<FakeDevice> list_;
};

}  // namespace qor::chassis_enum::test
