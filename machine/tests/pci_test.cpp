// Configuration space through the two port mechanisms and the direct accessors, and the topology
// the shipped machines present to the scans that look for the controller and the chassis.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support.h"

namespace qor::machine::test {
namespace {

uint32_t mech1_read(Machine& m, PciAddress a, unsigned off, unsigned width) {
    m.port_write(0xCF8, 4, 0x80000000u | a.bus << 16 | a.device << 11 | a.function << 8 | (off & 0xFC));
    return m.port_read(uint16_t(0xCFC + (off & 3)), width);
}

uint32_t cfg32(const Machine& m, PciAddress a, unsigned off) {
    uint32_t v = 0xdeadbeef;
    m.pci_config_read(a, off, &v, 4);
    return v;
}
uint8_t cfg8(const Machine& m, PciAddress a, unsigned off) {
    uint8_t v = 0xCC;
    m.pci_config_read(a, off, &v, 1);
    return v;
}

TEST(MachinePci, MechanismOneReadsEveryWidth) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    const PciAddress smb{0, 0x1f, 3};
    EXPECT_EQ(mech1_read(*m, smb, 0, 4), 0x24d38086u);
    EXPECT_EQ(mech1_read(*m, smb, 2, 2), 0x24d3u);
    EXPECT_EQ(mech1_read(*m, smb, 0x0B, 1), 0x0Cu);
    EXPECT_EQ(mech1_read(*m, smb, 0x20, 4), 0x0401u);  // SMB_BASE, I/O
    // Absent function and disabled address register read all ones.
    EXPECT_EQ(mech1_read(*m, {0, 5, 0}, 0, 4), 0xFFFFFFFFu);
    m->port_write(0xCF8, 4, 0x00000000u);
    EXPECT_EQ(m->port_read(0xCFC, 4), 0xFFFFFFFFu);
}

TEST(MachinePci, MechanismOneDetectionAsLibpciDoesIt) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    m->port_write(0xCFB, 1, 0x01);
    const uint32_t saved = m->port_read(0xCF8, 4);
    m->port_write(0xCF8, 4, 0x80000000u);
    EXPECT_EQ(m->port_read(0xCF8, 4), 0x80000000u);
    m->port_write(0xCF8, 4, saved);
    EXPECT_EQ(m->port_read(0xCF8, 4), saved);
}

TEST(MachinePci, MechanismTwoMapsDevicesIntoTheC000Window) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    // Detection: both registers read back as written.
    m->port_write(0xCFB, 1, 0x00);
    m->port_write(0xCF8, 1, 0x00);
    m->port_write(0xCFA, 1, 0x00);
    EXPECT_EQ(m->port_read(0xCF8, 1), 0x00u);
    EXPECT_EQ(m->port_read(0xCFA, 1), 0x00u);
    // Disabled: the window floats.
    EXPECT_EQ(m->port_read(0xC000, 4), 0xFFFFFFFFu);
    // Enable with function 0, bus 3: device 0 there is the chassis switch's upstream port.
    m->port_write(0xCF8, 1, 0xF0);
    m->port_write(0xCFA, 1, 0x03);
    EXPECT_EQ(m->port_read(0xC000, 4), 0x808f111du);
    EXPECT_EQ(m->port_read(0xC019, 1), 4u);  // its secondary bus
    // Function bits select function 0..7: 00:0f.0 has nothing, function 3 of device 0 neither.
    m->port_write(0xCFA, 1, 0x00);
    m->port_write(0xCF8, 1, 0xF0 | 3 << 1);
    EXPECT_EQ(m->port_read(0xC000, 2), 0xFFFFu);
    // Mechanism #1's dword register is untouched by mechanism #2's byte registers.
    m->port_write(0xCF8, 4, 0x80000000u);
    m->port_write(0xCF8, 1, 0x00);
    EXPECT_EQ(m->port_read(0xCF8, 4), 0x80000000u);
}

TEST(MachinePci, WritesHonourWritableBits) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    const PciAddress smb{0, 0x1f, 3};
    // BAR sizing: all ones read back as the size mask.
    const uint32_t ones = 0xFFFFFFFF, orig = cfg32(*m, smb, 0x20);
    ASSERT_TRUE(m->pci_config_write(smb, 0x20, &ones, 4));
    EXPECT_EQ(cfg32(*m, smb, 0x20), 0x0000FFE1u);  // 32 bytes of I/O
    ASSERT_TRUE(m->pci_config_write(smb, 0x20, &orig, 4));
    EXPECT_EQ(cfg32(*m, smb, 0x20), orig);
    // IDs are read-only.
    const uint32_t zero = 0;
    ASSERT_TRUE(m->pci_config_write(smb, 0, &zero, 4));
    EXPECT_EQ(cfg32(*m, smb, 0), 0x24d38086u);
    // Through mechanism #1 as well: the interrupt line is writable.
    m->port_write(0xCF8, 4, 0x80000000u | 0x1f << 11 | 3 << 8 | 0x3C);
    m->port_write(0xCFC, 1, 0x0B);
    EXPECT_EQ(cfg8(*m, smb, 0x3C), 0x0B);
    // Out of range and absent functions are refused.
    EXPECT_FALSE(m->pci_config_write(smb, 255, &ones, 4));
    EXPECT_FALSE(m->pci_config_write({0, 7, 0}, 0x3C, &ones, 1));
    uint8_t buf[8];
    std::fill(std::begin(buf), std::end(buf), 0x5A);
    EXPECT_FALSE(m->pci_config_read(smb, 252, buf, 8));
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_FALSE(m->pci_config_read({0, 32, 0}, 0, buf, 4));
}

TEST(MachinePci, MultiFunctionBitIsSetOnFunctionZeroOnly) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    EXPECT_EQ(cfg8(*m, {0, 0x1f, 0}, 0x0E), 0x80);
    EXPECT_EQ(cfg8(*m, {0, 0x1f, 3}, 0x0E), 0x00);
    EXPECT_EQ(cfg8(*m, {0, 0x01, 0}, 0x0E), 0x01);
}

// The host driver's search: scan for the chipset marker, then the first SMBus-class function.
TEST(MachinePci, ControllerChipsetIsFoundAsTheHostDriverSearchesForIt) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    bool marker = false;
    std::optional<PciAddress> host;
    for (int bus = 0; bus < 256 && !host; ++bus) {
        if (!m->pci_bus_exists(uint8_t(bus))) continue;
        for (int dev = 0; dev < 32 && !host; ++dev)
            for (int fn = 0; fn < 8 && !host; ++fn) {
                const PciAddress a{uint8_t(bus), uint8_t(dev), uint8_t(fn)};
                if (uint16_t(cfg32(*m, a, 0)) == 0xFFFF) continue;
                if (cfg32(*m, a, 0) == 0x24488086u) marker = true;
                if (marker && cfg8(*m, a, 0x0B) == 0x0C && cfg8(*m, a, 0x0A) == 0x05) host = a;
            }
    }
    ASSERT_TRUE(host);
    EXPECT_EQ(*host, (PciAddress{0, 0x1f, 3}));
    EXPECT_EQ(cfg32(*m, {0, 0x1f, 3}, 0x20) & ~3u, *m->smbus_io_base());
    EXPECT_EQ(cfg32(*m, {0, 0x1f, 0}, 0x48) & ~3u, *m->gpio_io_base());
}

// Walks the capability list for the PCI Express capability, bounded as a careful driver would.
std::optional<unsigned> pcie_cap(const Machine& m, PciAddress a) {
    if (!(cfg8(m, a, 0x06) & 0x10)) return std::nullopt;
    unsigned p = cfg8(m, a, 0x34) & 0xFC;
    for (int steps = 0; p >= 0x40 && steps < 48; ++steps) {
        const uint8_t id = cfg8(m, a, p);
        if (id == 0xFF) break;
        if (id == 0x10) return p;
        p = cfg8(m, a, p + 1) & 0xFC;
    }
    return std::nullopt;
}

TEST(MachinePci, ControllerSwitchLinkTable) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    const PciAddress up{1, 0, 0};
    ASSERT_EQ(cfg32(*m, up, 0), 0x806e111du);
    auto cap = pcie_cap(*m, up);
    ASSERT_TRUE(cap);
    EXPECT_EQ(*cap, 0x40u);  // where the host driver expects it
    EXPECT_EQ(cfg8(*m, up, 0x42) & 0x50, 0x50);
    EXPECT_EQ((cfg32(*m, up, 0x4C) >> 4) & 0x3F, 8u);
    const uint8_t internal = cfg8(*m, up, 0x19);
    struct Link {
        unsigned secondary, subordinate, width;
    };
    std::vector<Link> links;
    for (int dev = 0; dev < 32; ++dev) {
        const PciAddress a{internal, uint8_t(dev), 0};
        if (uint16_t(cfg32(*m, a, 0)) == 0xFFFF) continue;
        ASSERT_EQ(cfg8(*m, a, 0x42) & 0x60, 0x60);
        uint16_t st = 0;
        m->pci_config_read(a, 0x52, &st, 2);
        links.push_back({cfg8(*m, a, 0x19), cfg8(*m, a, 0x1A), (st >> 4) & 0x3Fu});
    }
    ASSERT_EQ(links.size(), 4u);
    EXPECT_EQ(links[0].secondary, 3u);
    EXPECT_EQ(links[0].subordinate, 10u);
    EXPECT_EQ(links[0].width, 4u);
    EXPECT_EQ(links[1].secondary, 11u);
    EXPECT_EQ(links[3].subordinate, 13u);
}

// What the service's start-up scan derives: per upstream port of the chassis switch (device 0),
// the secondary buses of the PCI Express-to-PCI bridges behind its downstream ports.
std::vector<std::vector<int>> kqv20_scan(const Machine& m) {
    std::vector<std::pair<int, int>> up, down, bridges;
    for (auto& f : m.pci_functions()) {
        if (f.vendor == 0x111D && f.device == 0x8039) {
            auto& list = f.address.device == 0 ? up : down;
            if (&list == &up && std::any_of(up.begin(), up.end(), [&](auto& p) { return p.first == f.primary; }))
                continue;
            list.emplace_back(f.primary, f.secondary);
        }
        if (f.vendor == 0x12D8 && f.device == 0xE110) bridges.emplace_back(f.primary, f.secondary);
    }
    std::vector<std::vector<int>> r{{0}};
    for (auto [u, s] : up) {
        std::vector<int> l{0};
        for (auto [p, sec] : down)
            if (p == s)
                for (auto [bp, bs] : bridges)
                    if (bp == sec) {
                        l.push_back(bs);
                        break;
                    }
        std::sort(l.begin() + 1, l.end());
        if (l.size() > 1) r.push_back(l);
    }
    return r;
}

TEST(MachinePci, ChassisScanFindsEachKqv20ChassisSegments) {
    auto kqv20 = load_shipped("kqv20");
    auto multi = load_shipped("multi");
    auto kqv11a = load_shipped("kqv11a");
    ASSERT_TRUE(kqv20 && multi && kqv11a);
    EXPECT_EQ(kqv20_scan(*kqv20), (std::vector<std::vector<int>>{{0}, {0, 8, 10}}));
    EXPECT_EQ(kqv20_scan(*multi), (std::vector<std::vector<int>>{{0}, {0, 8, 10}, {0, 16, 18}}));
    EXPECT_EQ(kqv20_scan(*kqv11a), (std::vector<std::vector<int>>{{0}}));
}

// Chains of vendor:device from a chassis bridge upward, as the chassis enumeration matches them.
std::vector<std::vector<uint32_t>> chains_from(const Machine& m, uint32_t leaf_id) {
    auto fns = m.pci_functions();
    auto parent_of = [&](const PciFunctionInfo& f) -> const PciFunctionInfo* {
        for (auto& p : fns)
            if (p.header_type == 1 && p.secondary == f.address.bus) return &p;
        return nullptr;
    };
    std::vector<std::vector<uint32_t>> out;
    for (auto& f : fns) {
        if ((uint32_t(f.vendor) << 16 | f.device) != leaf_id) continue;
        std::vector<uint32_t> chain;
        for (const PciFunctionInfo* p = &f; p; p = parent_of(*p))
            chain.push_back(uint32_t(p->vendor) << 16 | p->device);
        out.push_back(chain);
    }
    return out;
}

TEST(MachinePci, ChassisChainsMatchTheirModels) {
    struct Case {
        const char* machine;
        uint32_t leaf;
        std::vector<uint32_t> prefix;
        size_t count;
    };
    const Case cases[] = {
        {"kqv20", 0x12D8E110, {0x12D8E110, 0x111D8039, 0x111D8039, 0x111D808F, 0x111D808F}, 2},
        {"kqv20a", 0x12D8E110, {0x12D8E110, 0x111D8039, 0x111D8039, 0x111D808F, 0x111D808F}, 2},
        {"kqv11a", 0x12D8E110, {0x12D8E110, 0x111D806C, 0x111D806C}, 1},
        {"lqv05", 0x104C8240, {0x104C8240, 0x80861E1E}, 1},
    };
    for (auto& c : cases) {
        auto m = load_shipped(c.machine);
        ASSERT_TRUE(m);
        auto chains = chains_from(*m, c.leaf);
        ASSERT_EQ(chains.size(), c.count) << c.machine;
        for (auto& ch : chains) {
            ASSERT_GE(ch.size(), c.prefix.size()) << c.machine;
            EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), ch.begin())) << c.machine;
        }
    }
}

TEST(MachinePci, ChassisRootBusesAreTheBridgesOwnBuses) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    auto ch = m->chassis();
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].pci_root_buses, (std::vector<int>{7, 9}));
}

}  // namespace
}  // namespace qor::machine::test
