// Chassis discovery on the device tree that the Plug and Play manager builds for a machine file,
// with the identity Windows gives each PCI function: the shipped machines agree with their
// chassis lists, and test machines give the awkward cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "chassis_answers.h"
#include "chassis_discovery.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"
#include "test_machines.h"

namespace qor::chassis_enum::test {
namespace {

namespace pnp = qor::kernel::pnp;
using nlohmann::json;
using qor::machine::Machine;
using Buses = std::vector<uint32_t>;

// The PCI devices of the PnP manager, as SetupAPI's "PCI" enumerator lists them.
class PnpDevices : public PciDevices {
public:
    std::unique_ptr<PciDeviceWalk> open() override {
        std::vector<pnp::DeviceInfo> pci;
        // The filter compares the enumerator name exactly, so devices of other enumerators never
        // reach discovery. The matches are copied, and the walk owns its own list.
        for (auto& d : pnp::devices())
            if (d.enumerator == "PCI") pci.push_back(d);
        return std::make_unique<Walk>(std::move(pci));
    }

private:
    class Walk : public PciDeviceWalk {
    public:
        explicit Walk(std::vector<pnp::DeviceInfo> list) : list_(std::move(list)) {}
        // Moves before it tests, so the caller must call next() once before the first read. On an
        // empty list the first call already gives end. This walk never reports failed, so these
        // tests don't reach discovery's failure paths.
        Next next() override { return ++at_ < list_.size() ? Next::device : Next::end; }
        bool description(std::string& out) override { return copy(list_[at_].description, out); }
        bool class_name(std::string& out) override { return copy(list_[at_].class_name, out); }
        bool instance_id(std::string& out) override { return copy(list_[at_].instance_id, out); }
        bool parent_id(std::string& out) override { return copy(list_[at_].parent_id, out); }
        bool bus_number(uint32_t& out) override {
            out = list_[at_].bus_number;
            return true;
        }

    private:
        static bool copy(const std::string& from, std::string& out) {
            out = from;
            return true;
        }
        std::vector<pnp::DeviceInfo> list_;
        // Starts at the largest size_t, so the first increment wraps to 0 and lands on the first
        // device.
        size_t at_ = size_t(-1);
    };
};

// Discovery on the PnP tree of a machine, enumerated and removed around it.
ChassisResults discover_on(Machine& m) {
    // The hardware has to be in place before enumerate() builds the tree from it, and it stays set
    // until the devices are removed again.
    qor::kernel::set_hardware(&m);
    pnp::set_resolver([](const std::string&) { return pnp::Binding{}; });
    pnp::enumerate();
    PnpDevices devices;
    ChassisResults r;
    // EXPECT rather than ASSERT: a fatal assertion can't be used in a function that returns a
    // value, and the teardown below must run even when discovery fails, or the next machine would
    // start with this one's devices.
    EXPECT_TRUE(discover_chassis(devices, r));
    pnp::remove_all();
    pnp::set_resolver(nullptr);
    qor::kernel::set_hardware(nullptr);
    return r;
}

// A machine that doesn't load is recorded as a failure and comes back null, so callers assert on
// the pointer before they use it.
std::unique_ptr<Machine> load(const json& j) {
    std::string err;
    auto m = Machine::load_json(j.dump(), &err);
    EXPECT_TRUE(m) << err;
    return m;
}

// What the machine file says: per chain, its chassis in the reverse of their bridges' bus order
// (the system enumerates by bus), each chassis' buses ascending.
ChassisResults expected_from(const Machine& m) {
    // Both two-root models map to chain C, since discovery can't tell them apart. A model missing
    // from this map makes at() throw, which fails the test.
    const std::map<std::string, char> chain_of = {
        {"KQV11", 'a'}, {"KQV11A", 'b'}, {"KQV20", 'c'}, {"KQV20A", 'c'}, {"LQV05", 'd'}};
    std::map<char, std::vector<std::vector<uint32_t>>> by_chain;
    for (auto& c : m.chassis()) {
        std::vector<uint32_t> buses(c.pci_root_buses.begin(), c.pci_root_buses.end());
        std::sort(buses.begin(), buses.end());
        by_chain[chain_of.at(c.model)].push_back(buses);
    }
    ChassisResults r;
    for (auto& [chain, list] : by_chain) {
        // Each list is already ascending, so front() is the chassis' lowest bus. Chassis with
        // buses {6, 9} and {12, 15} come out as 12, 15, 6, 9: chassis descending, buses within
        // each ascending.
        std::sort(list.begin(), list.end(), [](auto& x, auto& y) { return x.front() > y.front(); });
        ChainResult& out = chain == 'a' ? r.a : chain == 'b' ? r.b : chain == 'c' ? r.c : r.d;
        for (auto& buses : list) {
            ++out.count;
            out.buses.insert(out.buses.end(), buses.begin(), buses.end());
        }
    }
    // A chain with no chassis in the machine file keeps count 0 and no buses, so the comparison
    // also catches chassis that discovery finds by mistake.
    return r;
}

void expect_same(const ChassisResults& got, const ChassisResults& want, const std::string& what) {
    const std::pair<const ChainResult*, const ChainResult*> chains[] = {
        {&got.a, &want.a}, {&got.b, &want.b}, {&got.c, &want.c}, {&got.d, &want.d}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chains[i].first->count, chains[i].second->count) << what << " chain " << char('A' + i);
        EXPECT_EQ(chains[i].first->buses, chains[i].second->buses) << what << " chain " << char('A' + i);
    }
}

TEST(ChassisOnMachines, ShippedMachinesAgreeWithTheirChassisLists) {
    size_t chains_seen = 0;
    ChassisResults all;
    for (const std::string& name : qor::machine::machine_names()) {
        auto m = Machine::load_file(*qor::machine::machine_file(name));
        ASSERT_TRUE(m) << name;
        const ChassisResults got = discover_on(*m);
        expect_same(got, expected_from(*m), name);
        // Only the counts are summed; the bus lists in the total stay empty.
        all.a.count += got.a.count;
        all.b.count += got.b.count;
        all.c.count += got.c.count;
        all.d.count += got.d.count;
        // Goes up once per machine, so the check after the loop fails if the list of names was
        // empty.
        ++chains_seen;
    }
    // Between them the shipped machines carry every chain.
    EXPECT_GT(chains_seen, 0u);
    EXPECT_GT(all.a.count, 0u);
    EXPECT_GT(all.b.count, 0u);
    EXPECT_GT(all.c.count, 0u);
    EXPECT_GT(all.d.count, 0u);
}

TEST(ChassisOnMachines, MultiHasEveryModel) {
    auto m = Machine::load_file(*qor::machine::machine_file("multi"));
    ASSERT_TRUE(m);
    const ChassisResults r = discover_on(*m);
    for (const char* model : {"KQV11", "KQV11A", "KQV20", "KQV20A", "LQV05"}) {
        uint32_t count = 0;
        EXPECT_TRUE(count_of_model(r, model, count));
        EXPECT_GE(count, 1u) << model;
    }
}

TEST(ChassisOnMachines, KQV20WithBridgesOnBuses6And9) {
    json m = kqv20_on_buses_6_and_9();
    auto machine = load(m);
    ASSERT_TRUE(machine);
    // Checks the test machine itself first, because the bus numbers expected below depend on it.
    ASSERT_EQ(machine->chassis().at(0).pci_root_buses, (std::vector<int>{6, 9}));
    const ChassisResults r = discover_on(*machine);
    // Both names are answered from chain C's one result, so a single chassis counts as 1 under
    // either.
    for (const char* model : {"KQV20", "KQV20A"}) {
        uint32_t count = 0, bus = 0;
        EXPECT_TRUE(count_of_model(r, model, count));
        EXPECT_EQ(count, 1u);
        EXPECT_TRUE(root_bus_of_model(r, model, 1, 1, bus));
        EXPECT_EQ(bus, 6u);
        EXPECT_TRUE(root_bus_of_model(r, model, 2, 1, bus));
        EXPECT_EQ(bus, 9u);
        // These models have two roots, so root 3 must be refused.
        EXPECT_FALSE(root_bus_of_model(r, model, 3, 1, bus));
    }
}

TEST(ChassisOnMachines, TwoChainAChassisInReverseOrderAndOneHiddenByABridgeBelow) {
    json m = three_kqv11_one_hidden();
    auto machine = load(m);
    ASSERT_TRUE(machine);
    std::vector<int> bridge_buses;
    for (auto& c : machine->chassis()) bridge_buses.push_back(c.pci_root_buses.at(0));
    ASSERT_EQ(bridge_buses.size(), 3u);
    const ChassisResults r = discover_on(*machine);
    EXPECT_EQ(r.a.count, 2u);
    // The third chassis is the hidden one: with a bridge below it, its own bridge is no longer a
    // leaf, and chains are matched from leaves only. The other two appear last first.
    EXPECT_EQ(r.a.buses, (Buses{uint32_t(bridge_buses[1]), uint32_t(bridge_buses[0])}));
}

}  // namespace
}  // namespace qor::chassis_enum::test
