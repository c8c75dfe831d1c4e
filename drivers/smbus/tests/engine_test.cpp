// The engine against the ICH model on a virtual clock: the busy waits, the bracketing of every
// transaction, and what it does when the host is not ready.
#include <gtest/gtest.h>

#include <cstring>

#include "model_hardware.h"

namespace {

using smbhost::Engine;
using smbtest::ModelHardware;

constexpr uint32_t kIoBase = 0x400, kGpioBase = 0x480;
constexpr uint8_t kErrorBits = 0x9E;

TEST(SmbusDelay, TicksAreRoundedUpSoNoDelayIsShort) {
    struct Case {
        uint32_t us;
        uint64_t frequency, ticks;
    };
    const Case cases[] = {
        {4, 10'000'000, 40},
        {1000, 10'000'000, 10'000},
        {1, 3'000'000, 3},
        {1, 999'999, 1},
        {1, 1'000'001, 2},
        {1000, 14'318'180, 14'319},
        {0, 10'000'000, 0},
        {4, 1, 1},
        {101'000, 3'579'545, 361'535},
    };
    for (const auto& c : cases)
        EXPECT_EQ(smbhost::delay_ticks(c.us, c.frequency), c.ticks) << c.us << " us at " << c.frequency;
}

class SmbusEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hw.model); }
    uint8_t status() { return hw.model->smbus_host_status().value_or(0xFF); }

    ModelHardware hw;
    Engine engine{hw, kIoBase, kGpioBase};
};

TEST_F(SmbusEngine, AWordReadPollsEveryMillisecondAndLeavesTheHostClean) {
    uint8_t w[smbhost::kWorkBufferSize] = {};
    ASSERT_EQ(engine.transaction(0x58, false, true, 0x1C, smbhost::kWordData, w), smbhost::kSuccess);
    EXPECT_EQ(w[0] | w[1] << 8, 0xFF00);  // the bridge's power-on value
    // Five bytes on the bus take 450 us: the first poll, a millisecond in, finds it done.
    EXPECT_EQ(hw.waits_of(1000), 1u);
    EXPECT_EQ(status() & kErrorBits, 0);
    EXPECT_FALSE(hw.model->smbus_busy());
}

TEST_F(SmbusEngine, AStuckHostIsPolled101TimesThenKilledForAMillisecond) {
    hw.model->inject_smbus_fault({qor::machine::SmbusFault::Kind::stuck_busy, std::nullopt, 1, 0});
    uint8_t w[smbhost::kWorkBufferSize] = {};
    EXPECT_EQ(engine.transaction(0x58, false, true, 0x1C, smbhost::kWordData, w), smbhost::kTimeout);
    EXPECT_EQ(hw.waits_of(1000), 101u + 1u);  // 101 polls, then the kill bit held
    EXPECT_EQ(hw.model->smbus_log().back().result, qor::machine::SmbusRecord::Result::killed);
    EXPECT_EQ(status() & kErrorBits, 0);
    EXPECT_EQ(engine.transaction(0x58, false, true, 0x1C, smbhost::kWordData, w), smbhost::kSuccess);
}

TEST_F(SmbusEngine, ABusyHostIsNotStartedAgain) {
    // Someone else's transaction is on the bus and never ends.
    hw.model->inject_smbus_fault({qor::machine::SmbusFault::Kind::stuck_busy, std::nullopt, 1, 0});
    hw.out8(kIoBase + 0x04, 0xA5);
    hw.out8(kIoBase + 0x02, 0x4C);
    const uint64_t started = hw.model->smbus_transactions();
    uint8_t w[smbhost::kWorkBufferSize] = {};
    EXPECT_EQ(engine.transaction(0x58, false, true, 0x1C, smbhost::kWordData, w), smbhost::kBusError);
    EXPECT_EQ(hw.model->smbus_transactions(), started);
    EXPECT_EQ(hw.waits_of(1000), 0u) << "the engine polled a host it did not start";
}

TEST_F(SmbusEngine, StaleStatusBitsAreClearedBeforeTheStart) {
    // A transaction that failed without anyone clearing its bits.
    hw.model->inject_smbus_fault({qor::machine::SmbusFault::Kind::no_ack, std::nullopt, 1, 0});
    hw.out8(kIoBase + 0x04, 0x59);
    hw.out8(kIoBase + 0x02, 0x4C);
    hw.now_ns += 10'000'000;
    ASSERT_EQ(status() & 0x04, 0x04);
    uint8_t w[smbhost::kWorkBufferSize] = {};
    EXPECT_EQ(engine.transaction(0x58, false, true, 0x1C, smbhost::kWordData, w), smbhost::kSuccess);
}

TEST_F(SmbusEngine, UnknownTransferTypesTouchNoRegister) {
    uint8_t w[smbhost::kWorkBufferSize] = {};
    for (unsigned type : {6u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(engine.transaction(0x58, false, true, 0x1C, type, w), smbhost::kInvalidRequest);
    }
    EXPECT_EQ(hw.port_accesses, 0u);
    EXPECT_TRUE(hw.delays.empty());
}

TEST_F(SmbusEngine, EepromWordsWaitTheirSettlingTimeAndTheImageIsReadOnce) {
    uint8_t cached = 0, cache[256] = {}, image[256];
    ASSERT_EQ(engine.read_eeprom(&cached, cache, image), smbhost::kSuccess);
    EXPECT_EQ(cached, 1);
    EXPECT_EQ(std::vector<uint8_t>(image, image + 256), hw.model->eeprom_contents());
    EXPECT_EQ(std::memcmp(cache, image, 256), 0);
    EXPECT_EQ(hw.waits_of(100), 128u);
    EXPECT_GE(hw.waited_us(), 128u * 1100u);  // the floor of 128 word transactions
    EXPECT_EQ(hw.model->gpio_output(17), 1) << "the EEPROM read drives GPIO 17 first";
    const auto delays = hw.delays.size();
    ASSERT_EQ(engine.read_eeprom(&cached, cache, image), smbhost::kSuccess);
    EXPECT_EQ(hw.delays.size(), delays);
}

TEST_F(SmbusEngine, WithoutAGpioBaseGpio17IsLeftAlone) {
    Engine no_gpio{hw, kIoBase, 0};
    no_gpio.gpio17(true);
    EXPECT_EQ(hw.port_accesses, 0u);
    engine.gpio17(true);
    EXPECT_EQ(hw.model->gpio_output(17), 1);
    engine.gpio17(false);
    EXPECT_EQ(hw.model->gpio_output(17), 0);
}

TEST_F(SmbusEngine, ABlockReadWithAnImpossibleCountDrainsTheDeviceBytes) {
    for (uint8_t count : {uint8_t(0), uint8_t(33), uint8_t(255)}) {
        SCOPED_TRACE(int(count));
        hw.model->inject_smbus_fault({qor::machine::SmbusFault::Kind::block_count, std::nullopt, 1, count});
        uint8_t w[smbhost::kWorkBufferSize] = {};
        EXPECT_EQ(engine.transaction(0xA4, false, true, 0x00, smbhost::kBlock, w), smbhost::kDeviceError);
        EXPECT_FALSE(hw.model->smbus_busy());
        EXPECT_EQ(status() & kErrorBits, 0);
        EXPECT_EQ(hw.model->smbus_log().back().returned.size(), std::max<size_t>(count, 1) + 1u);
    }
}

// The address is the caller's: with bit 0 set, a block write goes out as a block read of a device
// that keeps sending. The transfer must end failed, with the host killed, so that the next request
// finds it usable.
TEST_F(SmbusEngine, ABlockWriteThatNeverStopsIsKilledAndTheHostStaysUsable) {
    uint8_t w[smbhost::kWorkBufferSize] = {1, 0x5A};
    EXPECT_EQ(engine.transaction(0xA5, false, false, 0x00, smbhost::kBlock, w), smbhost::kTimeout);
    EXPECT_FALSE(hw.model->smbus_busy());
    EXPECT_EQ(status() & kErrorBits, 0);
    uint8_t word[smbhost::kWorkBufferSize] = {};
    EXPECT_EQ(engine.transaction(0x58, false, true, 0x1C, smbhost::kWordData, word), smbhost::kSuccess);
    EXPECT_EQ(word[0] | word[1] << 8, 0xFF00);
}

// Configured intervals: only 5 to 1000 us are taken; anything else is the default.
TEST(SmbusPollInterval, OutOfRangeValuesGiveTheDefault) {
    const struct {
        uint32_t configured, used;
    } cases[] = {{0, 1000}, {4, 1000}, {5, 5}, {250, 250}, {1000, 1000}, {1001, 1000}, {0xFFFFFFFF, 1000}};
    for (const auto& c : cases) EXPECT_EQ(smbhost::poll_interval_us(c.configured), c.used) << c.configured;
}

// At the fastest interval a read word ends one poll after the bus, and a stuck host still gets
// the default's 101 ms before the millisecond kill pulse.
TEST(SmbusPollInterval, AFastPollKeepsTheTimeOutAndTheKillPulseInTime) {
    ModelHardware hw;
    Engine engine{hw, kIoBase, kGpioBase, 5};
    uint8_t w[smbhost::kWorkBufferSize] = {};
    ASSERT_EQ(engine.transaction(0x58, false, true, 0x1C, smbhost::kWordData, w), smbhost::kSuccess);
    EXPECT_EQ(hw.waits_of(5), 450u / 5);  // five bytes of 90 us, then the read that finds it done
    EXPECT_EQ(hw.waits_of(1000), 0u);

    hw.delays.clear();
    hw.model->inject_smbus_fault({qor::machine::SmbusFault::Kind::stuck_busy, std::nullopt, 1, 0});
    EXPECT_EQ(engine.transaction(0x58, false, true, 0x1C, smbhost::kWordData, w), smbhost::kTimeout);
    EXPECT_EQ(hw.waits_of(5), 101'000u / 5);
    EXPECT_EQ(hw.waits_of(1000), 1u);  // the kill bit held a millisecond
    EXPECT_EQ(hw.model->smbus_log().back().result, qor::machine::SmbusRecord::Result::killed);
}

}  // namespace
