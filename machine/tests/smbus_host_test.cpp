// The ICH SMBus host controller model, driven through its registers as a driver drives it.
#include <gtest/gtest.h>

#include "support.h"

namespace qor::machine::test {
namespace {

// Runs SMBus transactions through the host controller's registers and compares the outcome with
// the machine's own log, EEPROM image and bridge registers. A transaction clears old status, loads
// address, command and data, and sets START in HST_CNT last; the status bits then tell how it
// ended. The fixture loads a new machine for each test, so writes and injected faults do not carry
// over. Addresses in these constants are in 8-bit form, the 7-bit address shifted left with the
// read flag in bit 0: 0xA4 and 0xA5 are device 0x52, 0x58 and 0x59 are 0x2C. Faults and log
// records use the 7-bit form.
constexpr uint8_t kEepromW = 0xA4, kEepromR = 0xA5, kBridgeW = 0x58, kBridgeR = 0x59, kNobodyR = 0x21;

// Computes the SMBus packet error code: polynomial 0x07, highest bit first, starting from zero. A
// single byte 0x01 is shifted up seven times to 0x80, and the eighth step drops the top bit and
// leaves 0x07.
uint8_t crc8(std::initializer_list<uint8_t> bytes) {
    uint8_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

class MachineSmbusHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        m = load_shipped("kqv20");
        ASSERT_TRUE(m);
        host = std::make_unique<Host>(*m);
        // This is a copy taken before the test body runs, so tests can compare with the initial
        // contents after they have written to the EEPROM.
        image = m->eeprom_contents();
        ASSERT_EQ(image.size(), 256u);
    }
    // Returns the newest log record. An empty log is reported as a failure and yields a default
    // record, because back() on an empty vector is undefined.
    SmbusRecord last() {
        auto log = m->smbus_log();
        EXPECT_FALSE(log.empty());
        return log.empty() ? SmbusRecord{} : log.back();
    }
    std::unique_ptr<Machine> m;
    // Declared after the machine it is built on, so it is destroyed first.
    std::unique_ptr<Host> host;
    std::vector<uint8_t> image;
};

TEST_F(MachineSmbusHostTest, WordReadOfTheEepromReturnsTheBytesAtTheOffset) {
    for (uint8_t off : {0x00, 0x05, 0x79, 0xFE}) {
        // The data registers are preloaded with 0xEE so that bytes left over from the setup do not
        // pass for an answer from the device.
        const uint8_t s = host->run(kEepromR, WORD_DATA, off, 0xEE, 0xEE);
        // Comparing the masked bits with INTR alone checks completion, the absence of every error
        // bit and the end of HOST_BUSY at once.
        EXPECT_EQ(s & (INTR | DEV_ERR | BUS_ERR | FAILED | HOST_BUSY), INTR) << int(off);
        EXPECT_EQ(host->rd(HST_D0), image[off]);
        EXPECT_EQ(host->rd(HST_D1), image[uint8_t(off + 1)]);
        auto r = last();
        EXPECT_EQ(r.address, 0x52);
        EXPECT_TRUE(r.read);
        // A word read first writes the command byte to select the offset, so the log shows one
        // written byte even for a read.
        EXPECT_EQ(r.written, std::vector<uint8_t>{off});
        EXPECT_EQ(r.returned, (std::vector<uint8_t>{image[off], image[uint8_t(off + 1)]}));
    }
}

TEST_F(MachineSmbusHostTest, HostBusyStaysSetForTheTimeTheBytesTakeOnTheBus) {
    // The five bytes are the write address, the command, the repeated read address and two data
    // bytes.
    m->set_smbus_byte_time_ns(100'000);  // a word read is 5 bytes: 500 us
    host->clear();
    host->wr(XMIT_SLVA, kEepromR);
    host->wr(HST_CMD, 0);
    host->wr(HST_CNT, WORD_DATA | START);
    EXPECT_TRUE(host->rd(HST_STS) & HOST_BUSY);
    // The limit is exact: still busy at 499 us, done at 500 us.
    host->clk.wait_us(499);
    EXPECT_TRUE(host->rd(HST_STS) & HOST_BUSY);
    EXPECT_TRUE(m->smbus_busy());
    host->clk.wait_us(1);
    const uint8_t s = host->rd(HST_STS);
    EXPECT_FALSE(s & HOST_BUSY);
    EXPECT_TRUE(s & INTR);
    // A start while busy is ignored; one after completion runs.
    EXPECT_FALSE(m->smbus_busy());
}

TEST_F(MachineSmbusHostTest, StatusBitsClearOnlyWhenOneIsWritten) {
    host->run(kEepromR, BYTE_DATA, 0);
    EXPECT_TRUE(host->rd(HST_STS) & INTR);
    // Status bits clear when a one is written to them, so writing zero to INTR must leave it set
    // whatever the other bits do.
    host->wr(HST_STS, uint8_t(~INTR));  // every other bit
    EXPECT_TRUE(host->rd(HST_STS) & INTR);
    host->wr(HST_STS, INTR);
    EXPECT_FALSE(host->rd(HST_STS) & INTR);
    // HOST_BUSY is read-only: writing it does not end a transaction.
    host->wr(XMIT_SLVA, kEepromR);
    host->wr(HST_CNT, WORD_DATA | START);
    host->wr(HST_STS, HOST_BUSY);
    EXPECT_TRUE(host->rd(HST_STS) & HOST_BUSY);
}

TEST_F(MachineSmbusHostTest, InUseIsASemaphoreSetByTheReadThatFindsItClear) {
    // Writing a one releases the semaphore, which gives the test a known starting point. The next
    // read returns clear and takes it, so the read after that finds it set.
    host->wr(HST_STS, INUSE_STS);
    EXPECT_FALSE(host->rd(HST_STS) & INUSE_STS);
    EXPECT_TRUE(host->rd(HST_STS) & INUSE_STS);
    host->wr(HST_STS, INUSE_STS);
    EXPECT_FALSE(host->rd(HST_STS) & INUSE_STS);
}

TEST_F(MachineSmbusHostTest, QuickCommandAddressesTheDeviceOnly) {
    // The command value 0x33 must not reach the bus, which the empty written list confirms.
    EXPECT_EQ(host->run(kEepromW, QUICK, 0x33) & (INTR | DEV_ERR), INTR);
    auto r = last();
    EXPECT_EQ(r.command_kind, 0);
    EXPECT_TRUE(r.written.empty());
    EXPECT_TRUE(r.returned.empty());
    EXPECT_EQ(host->run(0x20, QUICK, 0) & (INTR | DEV_ERR), DEV_ERR);  // nobody at 0x10
}

TEST_F(MachineSmbusHostTest, SendByteSendsTheCommandRegisterAndReceiveByteReadsAtThePointer) {
    // Send byte: the byte is in HST_CMD and sets the EEPROM's word address.
    EXPECT_EQ(host->run(kEepromW, BYTE, 0x41) & (INTR | DEV_ERR), INTR);
    EXPECT_EQ(last().written, std::vector<uint8_t>{0x41});
    // The command register holds zero here, but a receive byte does not send it. If it did, the
    // EEPROM would answer from offset 0 and not from 0x41.
    EXPECT_EQ(host->run(kEepromR, BYTE, 0x00) & (INTR | DEV_ERR), INTR);
    EXPECT_EQ(host->rd(HST_D0), image[0x41]);
    EXPECT_EQ(host->run(kEepromR, BYTE, 0x00) & (INTR | DEV_ERR), INTR);
    // The EEPROM advances its pointer after each byte, so a second receive byte returns the next
    // one.
    EXPECT_EQ(host->rd(HST_D0), image[0x42]);
}

TEST_F(MachineSmbusHostTest, ByteAndWordDataWritesReachTheDevice) {
    EXPECT_EQ(host->run(kEepromW, BYTE_DATA, 0xF0, 0x12) & (INTR | DEV_ERR), INTR);
    EXPECT_EQ(m->eeprom_contents()[0xF0], 0x12);
    EXPECT_EQ(last().written, (std::vector<uint8_t>{0xF0, 0x12}));
    // D0 is the low byte and D1 the high byte, so 0x10 and 0xEF are stored as 0xEF10.
    EXPECT_EQ(host->run(kBridgeW, WORD_DATA, 0x1C, 0x10, 0xEF) & (INTR | DEV_ERR), INTR);
    EXPECT_EQ(*m->bridge_register(0x1C), 0xEF10);
    EXPECT_EQ(host->run(kBridgeR, WORD_DATA, 0x1C) & (INTR | DEV_ERR), INTR);
    EXPECT_EQ(host->rd(HST_D0), 0x10);
    EXPECT_EQ(host->rd(HST_D1), 0xEF);
    EXPECT_EQ(host->run(kBridgeR, BYTE_DATA, 0x1F) & (INTR | DEV_ERR), INTR);
    EXPECT_EQ(host->rd(HST_D0), 0xFF);  // power-on high byte of register 0x1E
}

TEST_F(MachineSmbusHostTest, ProcessCallReturnsWhatTheDeviceSendsBack) {
    // The EEPROM stores the two bytes at the offset and then streams the two after them.
    EXPECT_EQ(host->run(kEepromW, PROC_CALL, 0xE0, 0xAB, 0xCD) & (INTR | DEV_ERR), INTR);
    auto now = m->eeprom_contents();
    EXPECT_EQ(now[0xE0], 0xAB);
    EXPECT_EQ(now[0xE1], 0xCD);
    // The old image still serves here, because the call wrote 0xE0 and 0xE1 only.
    EXPECT_EQ(host->rd(HST_D0), image[0xE2]);
    EXPECT_EQ(host->rd(HST_D1), image[0xE3]);
    auto r = last();
    EXPECT_EQ(r.written, (std::vector<uint8_t>{0xE0, 0xAB, 0xCD}));
    EXPECT_EQ(r.returned.size(), 2u);
}

TEST_F(MachineSmbusHostTest, UnknownBridgeRegisterIsNotAcknowledged) {
    EXPECT_EQ(host->run(kBridgeR, WORD_DATA, 0x20) & (INTR | DEV_ERR), DEV_ERR);
    EXPECT_EQ(last().result, SmbusRecord::Result::no_ack);
    // The refused write must also leave the known registers at their power-on values.
    EXPECT_EQ(host->run(kBridgeW, WORD_DATA, 0x00, 1, 2) & (INTR | DEV_ERR), DEV_ERR);
    EXPECT_EQ(*m->bridge_register(0x1C), 0xFF00);
    EXPECT_EQ(*m->bridge_register(0x1E), 0xFF00);
}

// Byte-by-byte block read as the driver runs it: 0x14 (0x34 for the last byte), start on the
// first byte, wait for BYTE_DONE, read, clear with 0x82.
std::vector<uint8_t> block_read_bytewise(Host& h, uint8_t addr8, uint8_t cmd, uint8_t* count_seen,
                                         uint8_t* end_status) {
    h.clear();
    h.wr(XMIT_SLVA, addr8);
    h.wr(HST_CMD, cmd);
    std::vector<uint8_t> out;
    // The length is unknown until the first byte is done, so the longest block stands in for it
    // and is replaced inside the loop.
    unsigned n = 32;
    for (unsigned i = 1; i <= n; ++i) {
        // LAST_BYTE has to be set before the final byte is transferred. With a count of 5 it goes
        // in on the fifth pass.
        h.wr(HST_CNT, i == n ? uint8_t(BLOCK | LAST_BYTE) : BLOCK);
        // START is added to the control value already written, and on the first pass only, since
        // the later bytes belong to the same transaction.
        if (i == 1) h.wr(HST_CNT, uint8_t(h.rd(HST_CNT) | START));
        // The error bits are part of the wait, so a device that does not answer ends the poll
        // without BYTE_DONE. The function then returns with the count left untouched.
        const uint8_t s = h.poll_until(BYTE_DONE | DEV_ERR | BUS_ERR | FAILED);
        if (!(s & BYTE_DONE)) {
            *end_status = s;
            return out;
        }
        if (i == 1) {
            // The device's count arrives in D0 with the first BYTE_DONE, and from here on it sets
            // the loop's limit.
            n = h.rd(HST_D0);
            *count_seen = uint8_t(n);
            if (n < 1 || n > 32) {
                // Drain: keep clearing BYTE_DONE while the host is busy.
                for (int guard = 0; (h.rd(HST_STS) & HOST_BUSY) && guard < 10000; ++guard) {
                    // Each clear lets the host go on to its next byte, so an unusable count can
                    // still run to its end. The guard limits the drain to 10000 waits of 4 us, or
                    // 40 ms.
                    h.wr(HST_STS, BYTE_DONE);
                    h.clk.wait_us(4);
                }
                *end_status = h.rd(HST_STS);
                h.wr(HST_STS, INTR);
                return out;
            }
        }
        // The byte is taken before BYTE_DONE is cleared, because the clear lets the next byte
        // arrive in the same register.
        out.push_back(h.rd(HOST_BLOCK_DB));
        h.wr(HST_STS, BYTE_DONE | INTR);
    }
    *end_status = h.rd(HST_STS);
    return out;
}

TEST_F(MachineSmbusHostTest, ByteByByteBlockReadTakesTheCountFromTheFirstByte) {
    // An EEPROM answers a block read with the byte at the offset as the count.
    std::vector<uint8_t> img = image;
    // The count is stored at the offset itself and the data begins one byte later.
    img[0xA0] = 5;
    for (int i = 0; i < 5; ++i) img[0xA1 + i] = uint8_t(0x30 + i);
    ASSERT_TRUE(m->set_eeprom_contents(img));
    uint8_t count = 0, st = 0;
    auto data = block_read_bytewise(*host, kEepromR, 0xA0, &count, &st);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(data, (std::vector<uint8_t>{0x30, 0x31, 0x32, 0x33, 0x34}));
    EXPECT_FALSE(st & HOST_BUSY);
    // The last pass clears INTR together with BYTE_DONE, so seeing it here means completion was
    // signalled after the final byte was released.
    EXPECT_TRUE(st & INTR);
    EXPECT_FALSE(m->smbus_busy());
}

TEST_F(MachineSmbusHostTest, BlockByteCountFaultsAreSeenAndTheHostCanBeDrained) {
    // The two values lie on either side of the permitted range of 1 to 32.
    for (uint8_t bad : {0, 40}) {
        m->inject_smbus_fault({SmbusFault::Kind::block_count, 0x52, 1, bad});
        uint8_t count = 0xEE, st = 0;
        auto data = block_read_bytewise(*host, kEepromR, 0x10, &count, &st);
        EXPECT_EQ(count, bad);
        EXPECT_TRUE(data.empty());
        EXPECT_FALSE(st & HOST_BUSY) << int(bad);
        EXPECT_FALSE(m->smbus_busy());
        // The fault was injected with a count of one, so a single transaction uses it up.
        EXPECT_TRUE(m->smbus_faults().empty());
    }
}

TEST_F(MachineSmbusHostTest, ByteByByteBlockWriteSendsEachByteAfterByteDone) {
    const std::vector<uint8_t> bytes{0x11, 0x22, 0x33};
    host->clear();
    host->wr(XMIT_SLVA, kEepromW);
    host->wr(HST_CMD, 0xC0);
    host->wr(HST_D0, uint8_t(bytes.size()));
    // The first data byte must be in place before START. The count in D0 goes out on the bus ahead
    // of it.
    host->wr(HOST_BLOCK_DB, bytes[0]);
    for (size_t i = 1; i <= bytes.size(); ++i) {
        host->wr(HST_CNT, BLOCK);
        if (i == 1) host->wr(HST_CNT, uint8_t(host->rd(HST_CNT) | START));
        const uint8_t s = host->poll_until(BYTE_DONE | DEV_ERR);
        ASSERT_TRUE(s & BYTE_DONE) << i;
        // The next byte is loaded while BYTE_DONE is still set, because clearing it lets the host
        // send whatever the register holds. After the last byte there is nothing more to load.
        if (i < bytes.size()) host->wr(HOST_BLOCK_DB, bytes[i]);
        host->wr(HST_STS, BYTE_DONE | INTR);
    }
    EXPECT_FALSE(host->rd(HST_STS) & HOST_BUSY);
    // The count byte lands at the offset, the data after it.
    auto now = m->eeprom_contents();
    EXPECT_EQ(now[0xC0], 3);
    EXPECT_EQ(now[0xC1], 0x11);
    EXPECT_EQ(now[0xC2], 0x22);
    EXPECT_EQ(now[0xC3], 0x33);
    EXPECT_EQ(last().written, (std::vector<uint8_t>{0xC0, 3, 0x11, 0x22, 0x33}));
}

TEST_F(MachineSmbusHostTest, ThirtyTwoByteBufferModeMovesTheWholeBlock) {
    host->wr(AUX_CTL, 0x02);  // E32B
    host->clear();
    host->wr(XMIT_SLVA, kEepromW);
    host->wr(HST_CMD, 0x80);
    host->wr(HST_D0, 4);
    (void)host->rd(HST_CNT);  // rewinds the buffer index
    for (uint8_t b : {0xA1, 0xA2, 0xA3, 0xA4}) host->wr(HOST_BLOCK_DB, b);
    // In buffer mode one start moves the whole block, so the test waits for HOST_BUSY to drop and
    // not for a BYTE_DONE per byte.
    host->wr(HST_CNT, BLOCK | START);
    EXPECT_EQ(host->poll_while(HOST_BUSY) & (INTR | DEV_ERR | FAILED), INTR);
    auto now = m->eeprom_contents();
    EXPECT_EQ(now[0x80], 4);
    EXPECT_EQ(now[0x84], 0xA4);
    // Read it back: count from D0, bytes from the buffer.
    EXPECT_EQ(host->run(kEepromR, BLOCK, 0x80) & (INTR | DEV_ERR), INTR);
    EXPECT_EQ(host->rd(HST_D0), 4);
    (void)host->rd(HST_CNT);
    std::vector<uint8_t> got;
    for (int i = 0; i < 4; ++i) got.push_back(host->rd(HOST_BLOCK_DB));
    EXPECT_EQ(got, (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));
    // A count the buffer cannot hold fails before anything reaches the bus.
    m->clear_smbus_log();
    host->clear();
    host->wr(XMIT_SLVA, kEepromW);
    // One more than the 32 bytes the buffer holds.
    host->wr(HST_D0, 33);
    host->wr(HST_CNT, BLOCK | START);
    EXPECT_EQ(host->poll_while(HOST_BUSY) & (INTR | FAILED), FAILED);
    ASSERT_FALSE(m->smbus_log().empty());
    // The failed attempt is still logged, but with no bytes written.
    EXPECT_TRUE(m->smbus_log().back().written.empty());
}

TEST_F(MachineSmbusHostTest, PecIsComputedOverTheWholeTransaction) {
    const uint8_t off = 0x05;
    EXPECT_EQ(host->run(kEepromR, WORD_DATA, off, 0, 0, PEC_EN) & (INTR | DEV_ERR), INTR);
    // The code covers both address bytes, the write one and the repeated read one, as well as the
    // command and the data.
    EXPECT_EQ(host->rd(PEC), crc8({kEepromW, off, kEepromR, image[off], image[off + 1]}));
    EXPECT_TRUE(last().pec);
    EXPECT_EQ(host->rd(AUX_STS) & 1, 0);
    // A device that sends a wrong PEC: CRCE and DEV_ERR.
    m->inject_smbus_fault({SmbusFault::Kind::bad_pec, 0x52, 1, 0});
    EXPECT_EQ(host->run(kEepromR, WORD_DATA, off, 0, 0, PEC_EN) & (INTR | DEV_ERR), DEV_ERR);
    EXPECT_EQ(host->rd(AUX_STS) & 1, 1);
    EXPECT_EQ(last().result, SmbusRecord::Result::crc_error);
    // The CRC error bit stays set until a one is written to it.
    host->wr(AUX_STS, 1);
    EXPECT_EQ(host->rd(AUX_STS) & 1, 0);
    // With automatic CRC the host appends the PEC byte to a write; without it, the PEC register's.
    host->wr(AUX_CTL, 0x01);
    EXPECT_EQ(host->run(kEepromW, BYTE_DATA, 0xF5, 0x77, 0, PEC_EN) & (INTR | DEV_ERR), INTR);
    // The appended code counts as a written byte in the log, so a byte write shows three bytes and
    // not two.
    EXPECT_EQ(last().written, (std::vector<uint8_t>{0xF5, 0x77, crc8({kEepromW, 0xF5, 0x77})}));
    host->wr(AUX_CTL, 0x00);
    // The register is sent as it stands, and the device refuses the zero loaded here.
    host->wr(PEC, 0x00);
    EXPECT_EQ(host->run(kEepromW, BYTE_DATA, 0xF5, 0x77, 0, PEC_EN) & (INTR | DEV_ERR), DEV_ERR);
}

// One row per kind of fault, pairing the status bit the driver sees with the result the log
// records. The name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores.
struct FaultCase {
    const char* name;
    SmbusFault::Kind kind;
    uint8_t expect;
    SmbusRecord::Result result;
};

// Only the parameter interface is added, because TestWithParam would bring in a second copy of the
// Test base class.
class MachineSmbusFaultTest : public MachineSmbusHostTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MachineSmbusFaultTest, FaultSetsItsStatusBitAndTheDeviceSeesNothing) {
    const auto& c = GetParam();
    // A count of zero keeps the fault active until it is cleared, whereas a positive count is used
    // up by transactions.
    m->inject_smbus_fault({c.kind, 0x2C, 0, 0});
    const uint8_t s = host->run(kBridgeW, WORD_DATA, 0x1C, 0x00, 0x00);
    EXPECT_EQ(s & (INTR | DEV_ERR | BUS_ERR | FAILED | HOST_BUSY), c.expect);
    EXPECT_EQ(last().result, c.result);
    // The attempted write was zero, so the power-on value shows that nothing reached the register.
    EXPECT_EQ(*m->bridge_register(0x1C), 0xFF00);
    // The fault is addressed: the EEPROM still answers.
    EXPECT_EQ(host->run(kEepromR, WORD_DATA, 0) & (INTR | DEV_ERR | BUS_ERR | FAILED), INTR);
    // Cleared, the bridge works again.
    m->clear_smbus_faults();
    EXPECT_EQ(host->run(kBridgeW, WORD_DATA, 0x1C, 0x00, 0x00) & (INTR | DEV_ERR | BUS_ERR | FAILED), INTR);
    // The same write now takes effect, so the earlier failure came from the fault alone.
    EXPECT_EQ(*m->bridge_register(0x1C), 0x0000);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MachineSmbusFaultTest,
    ::testing::Values(FaultCase{"no_ack", SmbusFault::Kind::no_ack, DEV_ERR, SmbusRecord::Result::no_ack},
                      FaultCase{"collision", SmbusFault::Kind::collision, BUS_ERR, SmbusRecord::Result::collision},
                      FaultCase{"failed", SmbusFault::Kind::failed, FAILED, SmbusRecord::Result::failed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MachineSmbusHostTest, AbsentDeviceIsADeviceError) {
    EXPECT_EQ(host->run(kNobodyR, WORD_DATA, 0) & (INTR | DEV_ERR), DEV_ERR);
    EXPECT_EQ(last().result, SmbusRecord::Result::no_ack);
}

TEST_F(MachineSmbusHostTest, StuckHostStaysBusyUntilKilled) {
    // No address is given, so this fault is not tied to one device.
    m->inject_smbus_fault({SmbusFault::Kind::stuck_busy, std::nullopt, 1, 0});
    int polls = 0;
    host->clear();
    host->wr(XMIT_SLVA, kEepromR);
    host->wr(HST_CNT, WORD_DATA | START);
    uint8_t s = host->poll_while(HOST_BUSY, &polls);
    // The poll gives up by itself and returns with HOST_BUSY still set, so a stuck host does not
    // hang its caller.
    EXPECT_EQ(polls, 101);
    EXPECT_TRUE(s & HOST_BUSY);
    // A start while busy changes nothing.
    host->wr(HST_CNT, WORD_DATA | START);
    EXPECT_TRUE(host->rd(HST_STS) & HOST_BUSY);
    host->wr(HST_CNT, KILL);
    host->clk.wait_us(1000);
    // KILL has to be taken away again, because a start is ignored for as long as it is set.
    host->wr(HST_CNT, 0);
    s = host->rd(HST_STS);
    EXPECT_FALSE(s & HOST_BUSY);
    EXPECT_TRUE(s & FAILED);
    EXPECT_EQ(last().result, SmbusRecord::Result::killed);
    host->wr(HST_STS, 0x9E);
    // Writing 0x9E clears BYTE_DONE, INTR and the three error bits. The mask adds HOST_BUSY but
    // leaves out INUSE_STS, which reading the register sets.
    EXPECT_EQ(host->rd(HST_STS) & 0x9F, 0);
    // The one-shot fault is spent: the next transaction runs.
    EXPECT_EQ(host->run(kEepromR, WORD_DATA, 0) & (INTR | FAILED), INTR);
}

TEST_F(MachineSmbusHostTest, KillWhenIdleIsHarmlessAndStartIsIgnoredWhileKillIsSet) {
    host->wr(HST_CNT, KILL);
    EXPECT_EQ(host->rd(HST_STS) & FAILED, 0);
    host->wr(XMIT_SLVA, kEepromR);
    // START is given together with KILL, and the host must stay idle.
    host->wr(HST_CNT, KILL | WORD_DATA | START);
    EXPECT_FALSE(host->rd(HST_STS) & HOST_BUSY);
    host->wr(HST_CNT, 0);
}

TEST_F(MachineSmbusHostTest, TransientFaultFailsOnlyTheNextTransactions) {
    m->inject_smbus_fault({SmbusFault::Kind::no_ack, 0x52, 2, 0});
    EXPECT_EQ(host->run(kEepromR, WORD_DATA, 0) & (INTR | DEV_ERR), DEV_ERR);
    EXPECT_EQ(m->smbus_faults().size(), 1u);
    // Each failed transaction takes one from the count, and the fault disappears from the list
    // when none are left.
    EXPECT_EQ(m->smbus_faults()[0].count, 1u);
    EXPECT_EQ(host->run(kEepromR, WORD_DATA, 0) & (INTR | DEV_ERR), DEV_ERR);
    EXPECT_TRUE(m->smbus_faults().empty());
    EXPECT_EQ(host->run(kEepromR, WORD_DATA, 0) & (INTR | DEV_ERR), INTR);
}

TEST_F(MachineSmbusHostTest, EepromReadWithOneRetryPerWordSurvivesATransientFault) {
    // As the host driver reads the image: 128 word reads at 0xA5, each repeated once on failure.
    m->inject_smbus_fault({SmbusFault::Kind::collision, 0x52, 1, 0});
    std::vector<uint8_t> got(256, 0xCC);
    int failures = 0;
    for (unsigned off = 0; off < 256; off += 2) {
        bool ok = false;
        // One retry is enough, since the injected collision hits only the first attempt at offset
        // 0.
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
            const uint8_t s = host->run(kEepromR, WORD_DATA, uint8_t(off));
            ok = (s & (INTR | DEV_ERR | BUS_ERR | FAILED)) == INTR;
            if (!ok) ++failures;
        }
        ASSERT_TRUE(ok) << off;
        got[off] = host->rd(HST_D0);
        got[off + 1] = host->rd(HST_D1);
    }
    // Exactly one failure shows that the fault did strike and that the retry got past it.
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(got, image);
    EXPECT_TRUE(eeprom_checksum_valid(got));
}

TEST_F(MachineSmbusHostTest, BlockProcessCallIsReportedFailed) {
    // The host ends this protocol with FAILED and without INTR.
    EXPECT_EQ(host->run(kEepromW, BLOCK_PROC, 0) & (INTR | FAILED), FAILED);
}

TEST_F(MachineSmbusHostTest, WideAccessesComposeBytes) {
    host->run(kEepromR, WORD_DATA, 0x05);
    // D1 follows D0 in the port space, so a 16-bit read returns D0 in the low byte and D1 in the
    // high byte.
    const uint32_t w = m->port_read(uint16_t(host->base + HST_D0), 2);
    EXPECT_EQ(w, uint32_t(image[5] | image[6] << 8));
    EXPECT_EQ(m->port_read(host->base, 3), 0xFFFFFFFFu);  // no such access width
}

}  // namespace
}  // namespace qor::machine::test
