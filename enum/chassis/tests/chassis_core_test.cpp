// Chassis discovery on device tables: which devices are collected, which failures end discovery,
// the four chains, the pairing of two-root chassis and what each model answers.
#include <gtest/gtest.h>

#include "chassis_answers.h"
#include "chassis_discovery.h"
#include "fake_devices.h"

namespace qor::chassis_enum::test {
namespace {

// No device in the tables carries this ID, so nodes that name it as parent stay unlinked and form
// the top of the tree.
const std::string kRoot = "ACPI\\PNP0A08\\0";

// A unique instance ID of the given vendor and device.
std::string id(const char* prefix, const std::string& tag) {
    // The prefix stays at the front because chains match from the start of the ID; the tag keeps
    // two devices of the same kind from being taken for one another when parents are linked.
    return std::string(prefix) + "&SUBSYS_00000000&REV_01\\4&" + tag + "&0&00";
}

FakeDevice dev(const char* prefix, const std::string& tag, const std::string& parent, uint32_t bus) {
    return FakeDevice{id(prefix, tag), parent, bus};
}

// A KQV20 chassis below `above`: two 808F levels, an 8039 upstream port and one downstream
// port per bridge, the bridges on the two buses given.
std::vector<FakeDevice> kqv20(const std::string& tag, const std::string& above, uint32_t bus1, uint32_t bus2) {
    const std::string up = id(kSwitch808F, tag + "u"), down = id(kSwitch808F, tag + "d");
    const std::string sw = id(kSwitch8039, tag + "s"), p1 = id(kSwitch8039, tag + "p1"),
                      p2 = id(kSwitch8039, tag + "p2");
    // Tests reach into this list by position: 2 is the upstream port, 3 the first downstream port,
    // 4 the first bridge and 6 the second. Keep the order when changing it.
    return {FakeDevice{up, above, 1},
            FakeDevice{down, up, 2},
            FakeDevice{sw, down, 3},
            FakeDevice{p1, sw, 4},
            dev(kBridgeE110, tag + "b1", p1, bus1),
            FakeDevice{p2, sw, 4},
            dev(kBridgeE110, tag + "b2", p2, bus2)};
}

// A chassis of chain A (switch 808F) or B (806C) below `above`, its bridge on `bus`.
std::vector<FakeDevice> single(const char* sw, const std::string& tag, const std::string& above, uint32_t bus) {
    const std::string up = id(sw, tag + "u"), down = id(sw, tag + "d");
    // The bridge comes last, and some tests rely on that to hang a further device below it.
    return {FakeDevice{up, above, 1}, FakeDevice{down, up, 2}, dev(kBridgeE110, tag + "b", down, bus)};
}

std::vector<FakeDevice> lqv05(const std::string& tag, uint32_t bus) {
    const std::string port = id(kPort1E1E, tag + "p");
    // The port stands before the bridge, so after a three-device chassis it is entry 3 of a joined
    // list.
    return {FakeDevice{port, kRoot, 0}, dev(kBridge8240, tag + "b", port, bus)};
}

// Appends the lists in argument order, which matters because chassis are numbered from the end of
// the enumeration.
template <class... L>
std::vector<FakeDevice> join(L... lists) {
    std::vector<FakeDevice> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    return out;
}

// Runs discovery and also checks that each opened walk was destroyed again, on success and on
// failure alike.
ChassisResults discover(std::vector<FakeDevice> list, bool expect = true) {
    FakeDevices devices(std::move(list));
    ChassisResults r;
    EXPECT_EQ(discover_chassis(devices, r), expect);
    EXPECT_EQ(devices.open_walks, 0) << "a device information set was left open";
    return r;
}

using Buses = std::vector<uint32_t>;

TEST(ChassisDiscovery, KQV20BridgesOnBuses6And9MakeOneChassisLowerBusFirst) {
    // Both enumeration orders must give 6 then 9, so the sorting can't be a by-product of the
    // reversed leaves.
    for (auto [b1, b2] : {std::pair{6u, 9u}, std::pair{9u, 6u}}) {
        const auto r = discover(kqv20("k", kRoot, b1, b2));
        EXPECT_EQ(r.c.count, 1u);
        EXPECT_EQ(r.c.buses, (Buses{6, 9}));
        // The same bridge ID starts chains A and B, but here an 8039 port sits directly above it,
        // so neither may count it.
        EXPECT_EQ(r.a.count, 0u);
        EXPECT_EQ(r.b.count, 0u);
    }
}

TEST(ChassisDiscovery, TwoChainAChassisAreNumberedInReverseEnumerationOrder) {
    const auto r = discover(join(single(kSwitch808F, "x", kRoot, 5), single(kSwitch808F, "y", kRoot, 11)));
    EXPECT_EQ(r.a.count, 2u);
    // The second chassis in the list, on bus 11, becomes chassis 1, because leaves are visited
    // from the end.
    EXPECT_EQ(r.a.buses, (Buses{11, 5}));
}

// The four kinds stand side by side in one list, and each chain must pick out its own bridge and
// no other.
TEST(ChassisDiscovery, EveryChainInOneTree) {
    const auto r = discover(join(kqv20("k", kRoot, 7, 9), single(kSwitch808F, "a", kRoot, 13),
                                 single(kSwitch806C, "b", kRoot, 17), lqv05("d", 21)));
    EXPECT_EQ(r.a.buses, (Buses{13}));
    EXPECT_EQ(r.b.buses, (Buses{17}));
    EXPECT_EQ(r.c.buses, (Buses{7, 9}));
    EXPECT_EQ(r.d.buses, (Buses{21}));
    EXPECT_EQ(r.a.count + r.b.count + r.c.count + r.d.count, 4u);
}

// What sits below a chain-A bridge decides whether the bridge is a leaf.
TEST(ChassisDiscovery, OnlyACollectedDeviceBelowTheBridgeHidesIt) {
    // Each row puts one device below the bridge. If that device is collected, the bridge gains a
    // child, is no longer a leaf, and the count drops to 0.
    struct Case {
        const char* what;
        std::string description, class_name;
        uint32_t count;
    } cases[] = {
        {"System-class PCI bridge", "PCI standard PCI-to-PCI bridge", "System", 0},
        {"class compared without case", "PCI standard PCI-to-PCI bridge", "SYSTEM", 0},
        {"description upper-cased first", "pci bridge", "system", 0},
        {"System class without PCI in its description", "SM Bus Controller", "System", 1},
        {"an instrument of another class", "PCI Data Acquisition and Signal Processing Controller", "QorPxi", 1},
        {"a class that only begins with System", "PCI standard PCI-to-PCI bridge", "Systems", 1},
        {"a device without a class (no driver installed)", "PCI Device", "", 1},
    };
    for (const auto& c : cases) {
        auto list = single(kSwitch808F, "a", kRoot, 5);
        // The argument is built before the push, so list.back() is still the bridge and becomes
        // the new device's parent.
        list.push_back({id("PCI\\VEN_8086&DEV_1234", "c"), list.back().instance_id, 6, c.description, c.class_name});
        const auto r = discover(list);
        EXPECT_EQ(r.a.count, c.count) << c.what;
    }
}

// Each row breaks one link of a chain and must leave every chain empty, in its count as well as
// its buses.
TEST(ChassisDiscovery, ChainsNeedEveryLevel) {
    const std::string up = id(kSwitch808F, "u"), down = id(kSwitch806C, "d");
    struct Case {
        const char* what;
        std::vector<FakeDevice> list;
    } cases[] = {
        {"mixed switch levels", {FakeDevice{up, kRoot, 1}, FakeDevice{down, up, 2}, dev(kBridgeE110, "b", down, 3)}},
        {"bridge under one level", {FakeDevice{up, kRoot, 1}, dev(kBridgeE110, "b", up, 2)}},
        {"parent not collected", {dev(kBridgeE110, "b", id(kSwitch808F, "missing"), 2)}},
        {"8240 under another port", {FakeDevice{up, kRoot, 1}, dev(kBridge8240, "b", up, 2)}},
        {"wrong bridge under 8039s",
         [] {
             auto l = kqv20("k", kRoot, 6, 9);
             // Swaps the first bridge's ID. The second bridge still matches chain C but has no
             // partner left, and the 8240 bridge has an 8039 port above it instead of a 1E1E one.
             l[4].instance_id = id(kBridge8240, "kb1");
             return l;
         }()},
    };
    for (const auto& c : cases) {
        const auto r = discover(c.list);
        EXPECT_EQ(r.a.count + r.b.count + r.c.count + r.d.count, 0u) << c.what;
        EXPECT_TRUE(r.a.buses.empty() && r.b.buses.empty() && r.c.buses.empty() && r.d.buses.empty()) << c.what;
    }
}

TEST(ChassisDiscovery, PairingNeedsDifferentParentsAndTheSameGrandparent) {
    // Two bridges under one downstream port: same parent, no chassis.
    auto same_parent = kqv20("k", kRoot, 6, 9);
    // Moves the second bridge under the first one's port. The port it leaves behind becomes a
    // leaf, but its ID is no bridge, so it adds nothing.
    same_parent[6].parent_id = same_parent[3].instance_id;
    EXPECT_EQ(discover(same_parent).c.count, 0u);

    // One bridge of each of two chassis: different grandparents, no chassis.
    auto a = kqv20("a", kRoot, 6, 9), b = kqv20("b", kRoot, 16, 19);
    // Dropping the last entry removes the second bridge of each chassis. The two that remain both
    // match the chain but hang under different 8039 switches.
    a.pop_back();
    b.pop_back();
    EXPECT_EQ(discover(join(a, b)).c.count, 0u);

    // Three bridges under one switch: the first two found pair, the third has no partner.
    auto three = kqv20("k", kRoot, 6, 9);
    const std::string p3 = id(kSwitch8039, "kp3");
    // Entry 2 is the upstream port, so the third downstream port gets the same parent as the other
    // two and its bridge the same grandparent.
    three.push_back(FakeDevice{p3, three[2].instance_id, 4});
    three.push_back(dev(kBridgeE110, "kb3", p3, 12));
    const auto r = discover(three);
    EXPECT_EQ(r.c.count, 1u);
    EXPECT_EQ(r.c.buses, (Buses{9, 12}));  // leaves run in reverse: bus 12, then 9, then 6

    // Two whole chassis: two pairs, each lower bus first, in leaf order.
    const auto two = discover(join(kqv20("x", kRoot, 7, 9), kqv20("y", kRoot, 20, 14)));
    EXPECT_EQ(two.c.count, 2u);
    // Leaves come as 14, 20, 9, 7: the chassis listed last is numbered first, and 9 and 7 are
    // swapped inside their pair.
    EXPECT_EQ(two.c.buses, (Buses{14, 20, 7, 9}));
}

TEST(ChassisDiscovery, ReadFailuresOfACollectedDeviceEndDiscoveryAndLeaveResultsAlone) {
    for (Fails f : {Fails::description, Fails::class_name, Fails::instance_id, Fails::parent_id, Fails::bus_number,
                    Fails::enumeration}) {
        auto list = join(single(kSwitch808F, "a", kRoot, 5));
        // Entry 1 is the middle device, so the failure strikes after one node has already been
        // collected.
        list[1].fails = f;
        FakeDevices devices(list);
        ChassisResults r;
        // Recognisable old contents show that a failed discovery does not even clear the results.
        r.a.count = 77;
        r.a.buses = {1, 2, 3};
        EXPECT_FALSE(discover_chassis(devices, r)) << int(f);
        EXPECT_EQ(r.a.count, 77u);
        EXPECT_EQ(r.a.buses, (Buses{1, 2, 3}));
        EXPECT_EQ(devices.open_walks, 0);
    }
}

TEST(ChassisDiscovery, SkippedDevicesAreNotReadFurther) {
    // Without PCI in its description the class is never read; of another class, nothing more is.
    auto list = single(kSwitch808F, "a", kRoot, 5);
    // Reading the class here would fail and end the main pass. Chain D's pass does read the class
    // first and fails on this device, but that only empties chain D, which this test doesn't
    // check.
    list.push_back({"PCI\\VEN_1234&DEV_0001\\x", kRoot, 0, "Audio device", "Media", Fails::class_name});
    // Has PCI in its description but another class, so its failing instance ID must never be asked
    // for.
    list.push_back({"PCI\\VEN_1234&DEV_0002\\y", kRoot, 0, "PCI Audio", "Media", Fails::instance_id});
    EXPECT_EQ(discover(list).a.count, 1u);
}

TEST(ChassisDiscovery, NoDeviceSetMeansFailure) {
    FakeDevices devices(single(kSwitch808F, "a", kRoot, 5));
    // Without a device set there is no tree at all, which has to be an error and not a count of
    // zero.
    devices.refuse_open = true;
    ChassisResults r;
    EXPECT_FALSE(discover_chassis(devices, r));
}

TEST(ChassisDiscovery, LQV05PassFailuresOnlyEmptyChainD) {
    struct Case {
        const char* what;
        // The number of opens allowed before refusal starts: with 1 the main pass gets its set and
        // chain D's pass does not; -1 sets no limit.
        int refuse_open_after;
        Fails port_fails;
        uint32_t d_count;
    } cases[] = {
        {"both passes work", -1, Fails::none, 1},
        {"second set refused", 1, Fails::none, 0},
        // The first pass skips the port (no PCI in its description) before reading its parent.
        {"parent of a chain-D device", -1, Fails::parent_id, 0},
        {"bus of a chain-D device", -1, Fails::bus_number, 0},
    };
    for (const auto& c : cases) {
        auto list = join(single(kSwitch806C, "b", kRoot, 9), lqv05("d", 4));
        // Entry 3 is the 1E1E port. Without PCI in its description the main pass never reaches the
        // failing read, so only chain D's pass can meet it.
        list[3].description = "Root Port";
        list[3].fails = c.port_fails;
        FakeDevices devices(list);
        devices.refuse_open_after = c.refuse_open_after;
        ChassisResults r;
        EXPECT_TRUE(discover_chassis(devices, r)) << c.what;
        // Chain B's chassis has to be found in every row, whatever happens to chain D.
        EXPECT_EQ(r.b.count, 1u) << c.what;
        EXPECT_EQ(r.d.count, c.d_count) << c.what;
        EXPECT_EQ(r.d.buses.size(), c.d_count) << c.what;
        EXPECT_EQ(devices.open_walks, 0) << c.what;
    }
}

TEST(ChassisDiscovery, LQV05PassFiltersByIdAnywhereButMatchesFromTheStart) {
    // An ID that only contains the bridge's text is collected but is no chain-D bridge.
    auto list = lqv05("d", 4);
    // The ID contains the 8240 text after "ROOT\", so chain D's pass collects it as a leaf under
    // the port, but the prefix comparison turns it down.
    list.push_back({"ROOT\\" + id(kBridge8240, "z"), list[0].instance_id, 8});
    // A real 8240 ID whose parent can't be read: collecting it makes chain D's pass give up
    // everything it had found.
    list.push_back({id(kBridge8240, "q"), list[0].instance_id, 12, "Bridge", "System", Fails::parent_id});
    // The last one fails in the first pass: skipped there (no PCI), fatal in chain D's pass.
    list.back().description = "Bridge";
    auto r = discover(list);
    EXPECT_EQ(r.d.count, 0u);
    // With the failing device gone the pass completes, and only bus 4 is reported; bus 8 belongs
    // to the ID that merely contains the text.
    list.pop_back();
    r = discover(list);
    EXPECT_EQ(r.d.buses, (Buses{4}));
}

// The expected bus counts only when ok is true; for refused queries the test looks for its own
// marker instead.
struct Query {
    const char* model;
    int32_t root, chassis;
    bool ok;
    uint32_t bus;
};

TEST(ChassisAnswers, CountsByModel) {
    ChassisResults r;
    // The values are a count followed by the bus list, written by hand so that these tests need no
    // discovery.
    r.a = {2, {3, 4}};
    r.b = {1, {5}};
    r.c = {1, {6, 9}};
    r.d = {1, {8}};
    struct Case {
        const char* model;
        bool ok;
        // LQV11 is known and answers 0 with success, while a name in the wrong case, with a
        // trailing space, empty or null is refused.
        uint32_t count;
    } cases[] = {{"KQV11", true, 2},  {"KQV11A", true, 1}, {"LQV11", true, 0},  {"KQV20", true, 1},
                 {"KQV20A", true, 1}, {"LQV05", true, 1},  {"kqv20", false, 0}, {"KQV20 ", false, 0},
                 {"", false, 0},      {nullptr, false, 0}};
    for (const auto& c : cases) {
        uint32_t count = 0;
        EXPECT_EQ(count_of_model(r, c.model, count), c.ok) << (c.model ? c.model : "null");
        EXPECT_EQ(count, c.count) << (c.model ? c.model : "null");
    }
}

TEST(ChassisAnswers, RootBusesByModelRootAndChassis) {
    ChassisResults r;
    r.a = {2, {3, 4}};
    r.b = {1, {5}};
    // Two chassis with two roots each: chassis 2, root 2 is at 2 * 1 + 1 = 3, bus 14. Asking for
    // chassis 3 gives position 4, just past the end.
    r.c = {2, {6, 9, 12, 14}};
    r.d = {1, {8}};
    const Query cases[] = {
        {"KQV20", 1, 1, true, 6},   {"KQV20", 2, 1, true, 9},   {"KQV20A", 1, 2, true, 12}, {"KQV20A", 2, 2, true, 14},
        {"KQV20", 3, 1, false, 0},  {"KQV20", 1, 3, false, 0},  {"KQV11", 1, 2, true, 4},   {"KQV11", 2, 1, false, 0},
        {"KQV11A", 1, 1, true, 5},  {"KQV11A", 1, 2, false, 0}, {"LQV05", 1, 1, true, 8},   {"LQV05", 2, 1, false, 0},
        {"LQV11", 1, 1, false, 0},  {"KQV11", 0, 1, false, 0},  {"KQV11", 1, 0, false, 0},  {"KQV11", -1, 1, false, 0},
        {"KQV20", 1, -5, false, 0}, {"KQV21", 1, 1, false, 0},  {nullptr, 1, 1, false, 0},
    };
    for (const auto& c : cases) {
        // The marker must survive each refused query, which shows that the output is written only
        // on success.
        uint32_t bus = 0xDEADBEEF;
        EXPECT_EQ(root_bus_of_model(r, c.model, c.root, c.chassis, bus), c.ok)
            << (c.model ? c.model : "null") << " root " << c.root << " chassis " << c.chassis;
        EXPECT_EQ(bus, c.ok ? c.bus : 0xDEADBEEF) << (c.model ? c.model : "null");
    }
}

TEST(ChassisAnswers, VendorIsExact) {
    EXPECT_TRUE(is_vendor("QOR Instruments Corporation"));
    // The list type is spelled out because string literals and nullptr together give the compiler
    // no common element type to deduce.
    for (const char* v : std::initializer_list<const char*>{"QOR Instruments Corporation ",
                                                            "qor instruments corporation", "QOR", "", nullptr})
        EXPECT_FALSE(is_vendor(v)) << (v ? v : "null");
}

}  // namespace
}  // namespace qor::chassis_enum::test
