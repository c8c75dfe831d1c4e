// The trigger-bridge device's view of the lines, GPIO, the loader's refusals, and thread safety.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace qor::machine::test {
namespace {

std::vector<int> drivers_of(const std::vector<TriggerDriver>& all, int seg, int line) {
    for (auto& d : all)
        if (d.segment == seg && d.line == line) return d.drivers;
    ADD_FAILURE() << "no segment " << seg << " line " << line;
    return {};
}

TEST(MachineTriggerBridge, DriversFollowDirectionAndEnableBits) {
    struct Case {
        uint16_t r1c, r1e;
        int line;
        std::vector<int> seg1, seg2, seg3;
    };
    const Case cases[] = {
        {0xFF00, 0xFF00, 4, {}, {}, {}},      // power-on: nothing passes
        {0xEF00, 0xFF00, 4, {}, {1}, {}},     // bridge 0 upward on line 4: 1 drives 2
        {0xEF10, 0xFF00, 4, {2}, {}, {}},     // downward: 2 drives 1
        {0xFF00, 0xFD00, 1, {}, {}, {2}},     // bridge 1 upward on line 1: 2 drives 3
        {0xFF00, 0xFD02, 1, {}, {3}, {}},     // downward: 3 drives 2
        {0xFE01, 0xFE00, 0, {2}, {}, {2}},    // one segment-2 line feeds both neighbours
        {0x7F00, 0x7F80, 7, {}, {1, 3}, {}},  // segment 2 fed from both sides: two drivers
        {0xFFFF, 0xFFFF, 3, {}, {}, {}},      // direction bits alone do nothing
    };
    for (auto& c : cases) {
        auto d = trigger_drivers_of(c.r1c, c.r1e);
        ASSERT_EQ(d.size(), 24u);
        EXPECT_EQ(drivers_of(d, 1, c.line), c.seg1) << std::hex << c.r1c << " " << c.r1e;
        EXPECT_EQ(drivers_of(d, 2, c.line), c.seg2) << std::hex << c.r1c << " " << c.r1e;
        EXPECT_EQ(drivers_of(d, 3, c.line), c.seg3) << std::hex << c.r1c << " " << c.r1e;
        // Other lines are untouched by this line's bits.
        for (int seg = 1; seg <= 3; ++seg) EXPECT_TRUE(drivers_of(d, seg, (c.line + 1) % 8).empty());
    }
}

TEST(MachineTriggerBridge, ASecondDriverWrittenOverTheBusIsReportedAndRemembered) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    Host h(*m);
    EXPECT_EQ(*m->bridge_register(0x1C), 0xFF00);
    EXPECT_EQ(*m->bridge_register(0x1E), 0xFF00);
    // Route 1 -> 2 on line 5: fine.
    EXPECT_EQ(h.run(0x58, WORD_DATA, 0x1C, 0x00, 0xDF) & (INTR | DEV_ERR), INTR);
    EXPECT_TRUE(m->trigger_conflicts().empty());
    // Route 3 -> 2 on the same line: segment 2 line 5 now has two drivers.
    EXPECT_EQ(h.run(0x58, WORD_DATA, 0x1E, 0x20, 0xDF) & (INTR | DEV_ERR), INTR);
    auto now = m->trigger_conflicts();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].segment, 2);
    EXPECT_EQ(now[0].line, 5);
    EXPECT_EQ(now[0].drivers, (std::vector<int>{1, 3}));
    // Undone, the present state is clean but the history keeps what happened.
    EXPECT_EQ(h.run(0x58, WORD_DATA, 0x1E, 0x00, 0xFF) & (INTR | DEV_ERR), INTR);
    EXPECT_TRUE(m->trigger_conflicts().empty());
    auto hist = m->trigger_conflict_history();
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0].reg_1c, 0xDF00);
    EXPECT_EQ(hist[0].reg_1e, 0xDF20);
    m->clear_trigger_conflict_history();
    EXPECT_TRUE(m->trigger_conflict_history().empty());
    // The back door is watched as well.
    ASSERT_TRUE(m->set_bridge_register(0x1E, 0xDF20));
    EXPECT_EQ(m->trigger_conflict_history().size(), 1u);
    EXPECT_FALSE(m->set_bridge_register(0x1D, 0));
    EXPECT_FALSE(m->bridge_register(0x20));
}

TEST(MachineTriggerBridge, AWordIsLatchedWholeAtTheStop) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    Host h(*m);
    // A byte write to the enable byte alone changes only that byte.
    EXPECT_EQ(h.run(0x58, BYTE_DATA, 0x1D, 0x7F) & (INTR | DEV_ERR), INTR);
    EXPECT_EQ(*m->bridge_register(0x1C), 0x7F00);
    // A killed write never reaches the register.
    m->inject_smbus_fault({SmbusFault::Kind::stuck_busy, 0x2C, 1, 0});
    h.clear();
    h.wr(XMIT_SLVA, 0x58);
    h.wr(HST_CMD, 0x1C);
    h.wr(HST_D0, 0x80);
    h.wr(HST_D1, 0x00);
    h.wr(HST_CNT, WORD_DATA | START);
    h.wr(HST_CNT, KILL);
    h.wr(HST_CNT, 0);
    EXPECT_EQ(*m->bridge_register(0x1C), 0x7F00);
}

TEST(MachineGpio, DriverSequenceDrivesLine17) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    const uint16_t g = *m->gpio_io_base();
    EXPECT_FALSE(m->gpio_output(17));  // power-on: not a GPIO output
    auto rmw = [&](uint16_t port, uint32_t set, uint32_t clear) {
        m->port_write(port, 4, (m->port_read(port, 4) | set) & ~clear);
    };
    rmw(g + 0x00, 1u << 17, 0);  // use select
    rmw(g + 0x04, 0, 1u << 17);  // I/O select: output
    EXPECT_EQ(m->gpio_output(17), 0);
    rmw(g + 0x0C, 1u << 17, 0);
    EXPECT_EQ(m->gpio_output(17), 1);
    EXPECT_TRUE(m->port_read(g + 0x0C, 4) & (1u << 17));
    rmw(g + 0x0C, 0, 1u << 17);
    EXPECT_EQ(m->gpio_output(17), 0);
    // Made an input again, the level register shows the board's level, not the latch.
    rmw(g + 0x0C, 1u << 17, 0);
    rmw(g + 0x04, 1u << 17, 0);
    EXPECT_FALSE(m->gpio_output(17));
    EXPECT_FALSE(m->port_read(g + 0x0C, 4) & (1u << 17));
    // The LQV05 host has no GPIO block.
    auto l = load_shipped("lqv05");
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->gpio_io_base());
    EXPECT_FALSE(l->gpio_output(17));
}

TEST(MachineEeprom, DefaultImageCarriesTheChassisAndAValidChecksum) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    auto img = m->eeprom_contents();
    ASSERT_EQ(img.size(), 256u);
    EXPECT_TRUE(eeprom_checksum_valid(img));
    EXPECT_EQ(std::string(img.begin() + 5, img.begin() + 5 + 27), "QOR Instruments Corporation");
    EXPECT_EQ(std::string(img.begin() + 0x41, img.begin() + 0x46), "KQV20");
    // The checksum rule: the sum of the other 254 bytes, and not an all-zero image.
    std::vector<uint8_t> zero(256, 0);
    EXPECT_FALSE(eeprom_checksum_valid(zero));
    zero[0x79] = 0x00;
    zero[0x10] = 0x01;
    zero[0x79] = 0x01;
    EXPECT_TRUE(eeprom_checksum_valid(zero));
    zero[0x79] = 0x02;
    EXPECT_FALSE(eeprom_checksum_valid(zero));
    EXPECT_FALSE(m->set_eeprom_contents(std::vector<uint8_t>(255, 0)));
    // A machine file can ship a bad checksum for the drivers' error path.
    const std::string text = m->source_text();
    const std::string key = "\"type\": \"eeprom\"";
    ASSERT_NE(text.find(key), std::string::npos);
    const std::string bad = std::string(text).replace(text.find(key), key.size(), key + ", \"checksum\": \"invalid\"");
    std::string err;
    auto b = Machine::load_json(bad, &err);
    ASSERT_TRUE(b) << err;
    EXPECT_FALSE(eeprom_checksum_valid(b->eeprom_contents()));
}

TEST(MachineLoader, RefusesBrokenFilesWithAReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"{", "parse"},
        {"[]", "object"},
        {R"({"pci": []})", "name"},
        {R"({"name": "x", "pci": [{"dev": "20.0", "id": "8086:1234"}]})", "dev"},
        {R"({"name": "x", "pci": [{"dev": "00.8", "id": "8086:1234"}]})", "dev"},
        {R"({"name": "x", "pci": [{"dev": "00.0", "id": "8086"}]})", "vendor:device"},
        {R"({"name": "x", "pci": [{"dev": "00.0", "id": "8086:1234"}, {"dev": "00.0", "id": "8086:1234"}]})", "twice"},
        {R"({"name": "x", "pci": [{"dev": "00.1", "id": "8086:1234"}]})", "function 0"},
        {R"({"name": "x", "pci": [{"dev": "00.0", "id": "8086:1234", "bars": [{"index": 0, "base": 4096, "size": 3000}]}]})",
         "power of two"},
        {R"({"name": "x", "pci": [{"dev": "00.0", "id": "8086:1234", "bars": [{"index": 0, "base": 100, "size": 4096}]}]})",
         "aligned"},
        {R"({"name": "x", "pci": [{"dev": "00.0", "id": "8086:1234", "caps": [{"id": "nope"}]}]})", "capability"},
        {R"({"name": "x", "pci": [{"dev": "00.0", "id": "8086:1234", "caps": [{"id": "pcie", "type": "sideways"}]}]})",
         "port type"},
        {R"({"name": "x", "pci": [{"dev": "00.0", "id": "8086:1234", "config": {"0xFF": "0x0102"}}]})", "past the end"},
        {R"({"name": "x", "smbus": {"host": "00:1f.3", "base": "0x400"}})", "no PCI function"},
        {R"({"name": "x", "pci": [{"dev": "1f.0", "id": "8086:1"}], "smbus": {"host": "00:1f.0", "base": "0x401"}})",
         "multiple of 32"},
        {R"({"name": "x", "pci": [{"dev": "1f.0", "id": "8086:1"}], "smbus": {"host": "00:1f.0", "base": "0x400",
          "devices": [{"type": "toaster", "address": 1}]}})",
         "unknown SMBus device"},
        {R"({"name": "x", "pci": [{"dev": "1f.0", "id": "8086:1"}], "smbus": {"host": "00:1f.0", "base": "0x400",
          "devices": [{"type": "trigger_bridge", "address": 44}, {"type": "trigger_bridge", "address": "0x2c"}]}})",
         "taken"},
        {R"({"name": "x", "pci": [{"dev": "1f.0", "id": "8086:1"}], "smbus": {"host": "00:1f.0", "base": "0x400",
          "devices": [{"type": "eeprom", "address": "0x52", "image": "00"}]}})",
         "512 hex"},
        {R"({"name": "x", "smbios": {"version": "3.0"}})", "2.x"},
        {R"({"name": "x", "chassis": [{"number": 1}, {"number": 1}]})", "twice"},
        {R"({"name": "x", "chassis": [{"number": -1}]})", "negative"},
    };
    for (auto& c : cases) {
        std::string err;
        EXPECT_FALSE(Machine::load_json(c.text, &err)) << c.text;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.text << " -> " << err;
    }
    std::string err;
    EXPECT_FALSE(Machine::load_file("/nonexistent/machine.json", &err));
    EXPECT_NE(err.find("cannot open"), std::string::npos);
}

TEST(MachineFiles, NamesAndPathsResolve) {
    EXPECT_TRUE(machine_file(kDefaultMachine));
    EXPECT_FALSE(machine_file("no-such-machine"));
    EXPECT_FALSE(machine_file("../machines/kqv20"));
    auto p = machine_file("kqv20");
    ASSERT_TRUE(p);
    EXPECT_EQ(machine_file(*p), p);  // a path that exists is taken as it is
}

TEST(MachineConcurrency, ManyThreadsDriveTheBusThroughTheLock) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    m->set_smbus_byte_time_ns(0);
    const uint16_t base = *m->smbus_io_base();
    const auto image = m->eeprom_contents();
    std::atomic<int> good{0}, bad{0};
    std::mutex bus;  // the callers serialise transactions, as the system module driver does
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const uint8_t off = uint8_t((t * 64 + i) & 0xFE);
                std::lock_guard lock(bus);
                m->port_write(base + HST_STS, 1, 0xFE);
                m->port_write(base + XMIT_SLVA, 1, 0xA5);
                m->port_write(base + HST_CMD, 1, off);
                m->port_write(base + HST_CNT, 1, WORD_DATA | START);
                while (m->port_read(base + HST_STS, 1) & HOST_BUSY) {
                }
                const uint16_t w = uint16_t(m->port_read(base + HST_D0, 2));
                (w == (image[off] | image[off + 1] << 8) ? good : bad)++;
            }
        });
    // Readers of the back door run meanwhile without the callers' lock.
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            (void)m->smbus_log();
            (void)m->trigger_drivers();
            (void)m->pci_functions();
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, 800);
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace qor::machine::test
