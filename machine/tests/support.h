// Test helpers: a clock the test moves by hand, and register access as a driver does it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qormachine/machine.h"

namespace qor::machine::test {

inline std::unique_ptr<Machine> load_shipped(const std::string& name) {
    auto path = machine_file(name);
    EXPECT_TRUE(path) << name;
    if (!path) return nullptr;
    std::string err;
    auto m = Machine::load_file(*path, &err);
    EXPECT_TRUE(m) << err;
    return m;
}

// Time that passes only when the test says so.
struct ManualClock {
    std::shared_ptr<uint64_t> ns = std::make_shared<uint64_t>(1'000'000);
    Clock clock() const {
        auto p = ns;
        return [p] { return *p; };
    }
    void wait_us(uint64_t us) const { *ns += us * 1000; }
};

// Register names of the host controller, as a driver spells them.
constexpr unsigned HST_STS = 0, HST_CNT = 2, HST_CMD = 3, XMIT_SLVA = 4, HST_D0 = 5, HST_D1 = 6, HOST_BLOCK_DB = 7,
                   PEC = 8, AUX_STS = 0xC, AUX_CTL = 0xD;
constexpr uint8_t HOST_BUSY = 0x01, INTR = 0x02, DEV_ERR = 0x04, BUS_ERR = 0x08, FAILED = 0x10, INUSE_STS = 0x40,
                  BYTE_DONE = 0x80;
constexpr uint8_t KILL = 0x02, LAST_BYTE = 0x20, START = 0x40, PEC_EN = 0x80;
constexpr uint8_t QUICK = 0x00, BYTE = 0x04, BYTE_DATA = 0x08, WORD_DATA = 0x0C, PROC_CALL = 0x10, BLOCK = 0x14,
                  BLOCK_PROC = 0x1C;

struct Host {
    Machine& m;
    ManualClock clk;
    uint16_t base;

    explicit Host(Machine& machine) : m(machine), base(*machine.smbus_io_base()) { m.set_clock(clk.clock()); }
    uint8_t rd(unsigned reg) { return uint8_t(m.port_read(uint16_t(base + reg), 1)); }
    void wr(unsigned reg, uint8_t v) { m.port_write(uint16_t(base + reg), 1, v); }

    // Polls every 1000 us while `busy_bits` are set, at most 101 times; returns the last status.
    uint8_t poll_while(uint8_t busy_bits, int* polls = nullptr) {
        uint8_t s = 0;
        int n = 0;
        do {
            clk.wait_us(1000);
            s = rd(HST_STS);
            ++n;
        } while ((s & busy_bits) && n < 101);
        if (polls) *polls = n;
        return s;
    }
    uint8_t poll_until(uint8_t bits) {
        uint8_t s = 0;
        for (int n = 0; n < 101; ++n) {
            clk.wait_us(1000);
            s = rd(HST_STS);
            if (s & bits) break;
        }
        return s;
    }
    // Clears every status bit a previous transaction left.
    void clear() { wr(HST_STS, 0xFE); }
    // Programs address, command and data, starts `kind`, waits for the end; returns the status.
    uint8_t run(uint8_t addr8, uint8_t kind, uint8_t cmd, uint8_t d0 = 0, uint8_t d1 = 0, uint8_t extra_cnt = 0) {
        clear();
        wr(XMIT_SLVA, addr8);
        wr(HST_CMD, cmd);
        wr(HST_D0, d0);
        wr(HST_D1, d1);
        wr(HST_CNT, uint8_t(kind | START | extra_cnt));
        return poll_while(HOST_BUSY);
    }
};

}  // namespace qor::machine::test
