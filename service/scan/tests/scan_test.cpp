/*
 * Checks the bus walk, the chassis results and the RPC answers against hand-built topologies. A
 * test adds functions and bridges to cfg, then either calls scan_buses to look at the device list
 * itself, or calls run() to take that list through dispatch and the completion handlers to a
 * chassis result. Results live outside the fixture, so SetUp clears them before each test. The
 * list is in reverse order of discovery, and several expectations depend on that.
 */
#include <gtest/gtest.h>

#include "fake_config.h"
#include "qorsvc/method_registry.h"
#include "qorsvc/pci_scan.h"
#include "qorsvc/service_modules.h"

namespace {

using namespace qor::svc::scan;
using qor::svc::test::FakeConfig;

constexpr uint16_t kSwitchVendor = 0x111D, kSwitchDevice = 0x8039;
constexpr uint16_t kBridgeVendor = 0x12D8, kBridgeDevice = 0xE110;

class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        // Registration is repeated for each test. register_scan_module keeps its outcome in a
        // static, so its methods are added on the first call and later calls change nothing.
        qor::svc::register_kqv20_scan_module();
        qor::svc::register_scan_module();
        clear_scan_results();
        // Every host has its host bridge on bus 0.
        cfg.function(0, 0, 0, 0x8086, 0x1234);
    }
    // Follows the order of startup_scan: walk, dispatch, completion handlers. The chassis result
    // is read last, once the handlers have run.
    ScanResult run() {
        auto devices = scan_buses(cfg.method);
        dispatch_devices(cfg.method, devices);
        run_scan_complete_handlers();
        return chassis_scan_result(kKqv20Key);
    }
    // A KQV20 chassis: root port on bus 0 device `slot` to the switch's upstream port on `up`,
    // internal bus up+1, downstream ports to the given buses, each with a PCI bridge to `pci`.
    void chassis(uint8_t slot, uint8_t up, std::vector<std::pair<uint8_t, uint8_t>> ports) {
        cfg.bridge(0, slot, 0x8086, 0x0001, up, 0xFF);
        cfg.bridge(up, 0, kSwitchVendor, kSwitchDevice, uint8_t(up + 1), 0xFF);
        // Device 0 is left to upstream ports, so downstream ports count from 1. With up = 2 and
        // three ports, the switch's upstream port is 2:0 and its downstream ports are 3:1, 3:2 and
        // 3:3.
        uint8_t dev = 1;
        for (auto [port_bus, pci_bus] : ports) {
            cfg.bridge(uint8_t(up + 1), dev++, kSwitchVendor, kSwitchDevice, port_bus);
            cfg.bridge(port_bus, 0, kBridgeVendor, kBridgeDevice, pci_bus);
        }
    }
    FakeConfig cfg;
};

TEST_F(Scan, ExampleChassisGivesItsPciBusesAscending) {
    // The PCI buses are given in falling order, 9, 8, 7, so the ascending answer can't come from
    // discovery order alone.
    chassis(1, 2, {{4, 9}, {5, 8}, {6, 7}});
    EXPECT_EQ(run(), (ScanResult{{0}, {0, 7, 8, 9}}));
}

TEST_F(Scan, HostWithoutTheChassisDevices) {
    cfg.bridge(0, 1, 0x8086, 0x0001, 1);
    cfg.function(1, 0, 0, 0x10DE, 0x0001);
    EXPECT_EQ(run(), (ScanResult{{0}}));
}

TEST_F(Scan, TwoChassisInDiscoveryListOrder) {
    chassis(1, 2, {{4, 10}, {5, 11}});
    // Upstream port on bus 0x20, internal bus 0x21, downstream port to 0x22, PCI bus 0x30. The
    // numbers stay clear of the first chassis, whose buses are 2 to 5, 10 and 11.
    chassis(2, 0x20, {{0x22, 0x30}});
    // The list holds the last-discovered chassis first, so it is reported first.
    EXPECT_EQ(run(), (ScanResult{{0}, {0, 0x30}, {0, 10, 11}}));
}

TEST_F(Scan, UpstreamPortWithoutPciBridgesAddsNothing) {
    chassis(1, 2, {});
    // Bus 3 is the internal bus that chassis() derived from up = 2, so this port belongs to that
    // switch.
    cfg.bridge(3, 1, kSwitchVendor, kSwitchDevice, 4);  // a downstream port with nothing behind
    EXPECT_EQ(run(), (ScanResult{{0}}));
}

TEST_F(Scan, OnlyTheFirstUpstreamPortPerPrimaryBusIsKept) {
    cfg.bridge(0, 1, 0x8086, 0x0001, 2, 0xFF);
    FakeConfig::Space& up0 = cfg.bridge(2, 0, kSwitchVendor, kSwitchDevice, 3);
    // 0x81 is the multi-function bit 0x80 plus header type 1. Without the bit the walk would not
    // look at function 1.
    up0[0x0E] = 0x81;  // multi-function: a second upstream function on the same bus
    // bridge() builds function 0 alone, so function 1 gets its bus numbers by hand. Its branch
    // runs 0x40, 0x41, 0x42, while function 0 leads through 3 and 4 to bus 9, which must not
    // appear in the answer.
    FakeConfig::Space& up1 = cfg.function(2, 0, 1, kSwitchVendor, kSwitchDevice, 1);
    up1[0x18] = 2;
    up1[0x19] = 0x40;
    cfg.bridge(3, 1, kSwitchVendor, kSwitchDevice, 4);
    cfg.bridge(4, 0, kBridgeVendor, kBridgeDevice, 9);
    cfg.bridge(0x40, 1, kSwitchVendor, kSwitchDevice, 0x41);
    cfg.bridge(0x41, 0, kBridgeVendor, kBridgeDevice, 0x42);
    // Function 1 is discovered last, so it comes first in the list and its entry is the one kept.
    EXPECT_EQ(run(), (ScanResult{{0}, {0, 0x42}}));
}

TEST_F(Scan, ListHoldsMostRecentlyDiscoveredFirst) {
    cfg.bridge(0, 1, 0x8086, 0x0001, 1);
    cfg.function(1, 0, 0, 0x1111, 0x0001);
    cfg.function(0, 2, 0, 0x2222, 0x0002);
    // The walk goes behind a bridge before it moves to the next device: 0:0, 0:1, 1:0, 0:2.
    // Reversed, that puts 0x2222 first and the host bridge last.
    auto devices = scan_buses(cfg.method);
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].vendor_id, 0x2222);
    EXPECT_EQ(devices[1].vendor_id, 0x1111);
    EXPECT_EQ(devices[1].bus, 1);
    EXPECT_EQ(devices[2].device, 1);
    EXPECT_EQ(devices[2].header_type, 1);
    EXPECT_EQ(devices[3].vendor_id, 0x8086);
}

TEST_F(Scan, FunctionsBeyondZeroOnlyOnMultiFunctionDevices) {
    cfg.function(0, 3, 0, 0x1111, 0x0001);
    cfg.function(0, 3, 1, 0x1111, 0x0002);  // hidden: function 0 is not multi-function
    cfg.function(0, 4, 0, 0x2222, 0x0001, 0x80);
    // Functions 1 to 4 are absent, so finding function 5 shows that a gap does not end the search
    // within a device.
    cfg.function(0, 4, 5, 0x2222, 0x0005);
    auto devices = scan_buses(cfg.method);
    std::vector<std::pair<int, int>> seen;
    for (const auto& d : devices) seen.emplace_back(d.device, d.function);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{4, 5}, {4, 0}, {3, 0}, {0, 0}}));
}

TEST_F(Scan, BridgeLoopsEndTheWalk) {
    cfg.bridge(0, 1, 0x8086, 0x0001, 1);
    cfg.bridge(1, 0, 0x8086, 0x0002, 0);  // back to bus 0
    cfg.bridge(1, 1, 0x8086, 0x0003, 1);  // to its own bus
    auto devices = scan_buses(cfg.method);
    // The four are 0:0, 0:1, 1:0 and 1:1, each listed once although two bridges lead back to buses
    // already walked.
    EXPECT_EQ(devices.size(), 4u);
}

TEST_F(Scan, IdentityClassAndBaseAddressesAreFilled) {
    FakeConfig::Space& s = cfg.function(0, 5, 0, 0x1AB3, 0x7777);
    // The low byte is the revision and the upper three are the class code, so 0x11800001 gives
    // 0x118000.
    FakeConfig::put32(s, 0x08, 0x11800001);
    FakeConfig::put32(s, 0x10, 0xF0000004);  // 64-bit memory BAR
    // Upper half of the 64-bit address: 1 << 32 | 0xF0000004 = 0x1F0000004. This slot then reads
    // as 0 in base_address, and the next register keeps its own index 2.
    FakeConfig::put32(s, 0x14, 0x00000001);
    FakeConfig::put32(s, 0x18, 0xE000);
    auto devices = scan_buses(cfg.method);
    ASSERT_EQ(devices.size(), 2u);
    const PciDevice& d = devices[0];
    EXPECT_EQ(d.vendor_id, 0x1AB3);
    EXPECT_EQ(d.device_id, 0x7777);
    EXPECT_EQ(d.class_code, 0x118000u);
    EXPECT_EQ(d.base_address[0], 0x1F0000004ull);
    EXPECT_EQ(d.base_address[1], 0u);
    EXPECT_EQ(d.base_address[2], 0xE000u);
}

// One capability list and the widths expected from it. first goes to the list pointer at 0x34;
// both widths are 0 when the walk reaches no Express capability.
struct CapCase {
    const char* name;
    std::vector<std::array<uint8_t, 3>> caps;  // offset, id, next
    uint8_t first;
    int max_width, width;
};

class CardCaps : public Scan, public ::testing::WithParamInterface<CapCase> {};

TEST_P(CardCaps, LinkWidthsFromTheExpressCapability) {
    const CapCase& c = GetParam();
    FakeConfig::Space& s = cfg.function(0, 6, 0, 0x1AB3, 0x0001);
    s[0x34] = c.first;
    for (auto [off, id, next] : c.caps) {
        s[off] = id;
        s[off + 1] = next;
        // Id 0x10 is PCI Express. Link capabilities lie at +0x0C and link status at +0x12, both
        // with the width from bit 4 up: 0x83 gives 8 and 0x41 gives 4.
        if (id == 0x10) {
            FakeConfig::put32(s, off + 0x0C, 8u << 4 | 0x3);            // x8, with speed bits below
            FakeConfig::put16(s, off + 0x12, uint16_t(4u << 4 | 0x1));  // x4
        }
    }
    auto devices = scan_buses(cfg.method);
    // Zeroed after the bus walk so that the limit below counts the reads of make_card alone. It is
    // what catches a looping list that is followed too long.
    cfg.reads = 0;
    PCICard card = make_card(cfg.method, devices[0]);
    EXPECT_EQ(card.max_link_width, c.max_width);
    EXPECT_EQ(card.link_width, c.width);
    EXPECT_EQ(card.bus, 0);
    EXPECT_EQ(card.device, 6);
    EXPECT_LE(cfg.reads, 100u);  // 48 steps at most
}

// In low_bits_cleared the pointers 0x43 and 0x53 must be taken as 0x40 and 0x50. In ends_at_ff the
// id 0xFF stops the walk although its next pointer leads to a real Express capability, so the
// widths stay 0. The loop cases never reach one and must still return.
INSTANTIATE_TEST_SUITE_P(
    Walks, CardCaps,
    ::testing::Values(CapCase{"direct", {{0x40, 0x10, 0x00}}, 0x40, 8, 4},
                      CapCase{"second", {{0x40, 0x01, 0x50}, {0x50, 0x10, 0x00}}, 0x40, 8, 4},
                      CapCase{"low_bits_cleared", {{0x40, 0x05, 0x53}, {0x50, 0x10, 0x00}}, 0x43, 8, 4},
                      CapCase{"none", {}, 0x00, 0, 0},
                      CapCase{"ends_at_ff", {{0x40, 0xFF, 0x50}, {0x50, 0x10, 0x00}}, 0x40, 0, 0},
                      CapCase{"loop", {{0x40, 0x01, 0x48}, {0x48, 0x05, 0x40}}, 0x40, 0, 0},
                      CapCase{"self_loop", {{0x60, 0x09, 0x60}}, 0x60, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scan, CountMethodsOverRpc) {
    chassis(1, 2, {{4, 9}, {5, 8}, {6, 7}});
    run();
    auto& m = qor::svc::methods();
    using qor::svc::Value;
    auto chassis = m.call("Chassis_GetCount", Value::array({kKqv20Key}));
    ASSERT_FALSE(chassis.is_error());
    EXPECT_EQ(chassis.result.dump(), "[[0],[0,7,8,9]]");
    // Keys match exactly: an extra letter or a change of case gets the plain [[0]] answer, not an
    // error.
    for (const char* key : {"KQV20AQOR Instruments Corporation", "", "kqv20qor instruments corporation"}) {
        auto other = m.call("Chassis_GetCount", Value::array({key}));
        ASSERT_FALSE(other.is_error());
        EXPECT_EQ(other.result.dump(), "[[0]]") << key;
        auto peripheral = m.call("Peripheral_GetCount", Value::array({key}));
        EXPECT_EQ(peripheral.result.dump(), "[[0]]") << key;
    }
    EXPECT_EQ(m.call("Peripheral_GetCount", Value::array({kKqv20Key})).result.dump(), "[[0]]");
    // A number in place of the string, and a missing parameter, are both refused as invalid
    // parameters.
    EXPECT_EQ(m.call("Chassis_GetCount", Value::array({5})).error_code, qor::svc::kInvalidParams);
    EXPECT_EQ(m.call("Chassis_GetCount", Value::array()).error_code, qor::svc::kInvalidParams);
}

}  // namespace
