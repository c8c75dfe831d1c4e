// smbhost64 loaded at boot by qorsys on the default machine (kqv20), used as its one client does:
// CreateFileA on \\.\klnsmbusW0 and buffered device controls from another process.
#include <winver.h>

#include <algorithm>
#include <optional>
#include <string>

#include "smbhost_fixture.h"

namespace qortest {
namespace {

// Drives the SMBus host driver through device controls and compares each answer with what the
// simulated machine recorded. The tests pair a request with a snapshot of the machine's state or
// its transaction count, so they see both what the caller got and what really went over the bus.
// Requests carry 8-bit addresses, while the machine's log and fault injection use the 7-bit form,
// for example 0x58 >> 1 = 0x2C. Buffers are filled with a known pattern beforehand, so a byte the
// driver should leave alone shows up if it changes. Several tests depend on the order of their
// cases, because one case leaves data or a cached image for the next.
constexpr uint32_t kBridge = 0x58;  // the trigger-bridge device, 8-bit form
constexpr uint32_t kEeprom = 0xA4;  // the chassis EEPROM, 8-bit form
constexpr uint8_t kBridge7 = qor::machine::kTriggerBridgeAddress;
constexpr uint8_t kEeprom7 = qor::machine::kEepromAddress;
// Mask over the host status, 0x9E = bits 1 to 4 and 7. Bits 0, 5 and 6 are left out, so a test
// using this mask says nothing about them.
constexpr uint8_t kErrorBits = 0x9E;

// Adds nothing to the fixture; it only gives these tests their own suite name.
class Smbhost : public SmbhostBooted {};

TEST_F(Smbhost, SetupInstallsItAndQorsysLoadsItAtBoot) {
    const SERVICE_STATUS st = service_status();
    EXPECT_EQ(st.dwServiceType, DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_NE(read_file(root_.path() + "/system/qorsys.log").find("driver smbhost64 loaded (0)"), std::string::npos);

    // The installed file carries the version its client logs.
    const char* image = "C:\\Windows\\System32\\drivers\\smbhost64.sys";
    DWORD handle = 0;
    // Returns 0 on failure, so the size is asserted before it is used to allocate the block.
    DWORD size = GetFileVersionInfoSizeA(image, &handle);
    ASSERT_GT(size, 0u) << GetLastError();
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(image, 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The root query hands back a pointer into info rather than a copy, so info has to stay alive
    // and unresized while fixed is read.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000009u);  // 0.9
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00070000u);  // .7.0
}

TEST_F(Smbhost, IoBaseCarriesTheChipsetKindInBitZero) {
    // Both codes must give the same answer, so they share one body and the trace tells which one
    // failed.
    for (DWORD code : {DWORD(IOCTL_SMBHOST_GET_IO_BASE), DWORD(IOCTL_SMBHOST_GET_IO_BASE_ALT)}) {
        SCOPED_TRACE(code);
        uint32_t base[2] = {0xdeadbeef, 0xdeadbeef};  // the second word is a canary
        // Only 4 of the array's 8 bytes are offered. A driver writing more than it was given room
        // for would overwrite base[1].
        auto r = control(code, base, 4, 4);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.returned, 4u);
        EXPECT_EQ(base[0], 0x0400u | SMBHOST_IO_BASE_KIND_BIT);  // kqv20: 0x2448 marker, host at 0x400
        EXPECT_EQ(base[1], 0xdeadbeefu);
    }
}

TEST_F(Smbhost, WriteWordThenReadWordOnTheBridge) {
    // Words travel low byte first: {0x34, 0x12} has to land in the register as 0x1234, and the
    // read below must return the bytes in that same order.
    auto w = request(SMBHOST_WRITE_WORD, kBridge, 0x1C, {0x34, 0x12});
    auto r = control(IOCTL_SMBHOST_TRANSFER, w);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.returned, SMBHOST_REQUEST_SIZE);
    EXPECT_EQ(state()["smbus"]["bridge"]["0x1C"], 0x1234);

    auto rd = request(SMBHOST_READ_WORD, kBridge, 0x1C);
    r = control(IOCTL_SMBHOST_TRANSFER, rd);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(rd.count, 2u);
    EXPECT_EQ(rd.data[0], 0x34);
    EXPECT_EQ(rd.data[1], 0x12);
    EXPECT_EQ(rd.data[2], 0xC5);  // untouched past the word
    EXPECT_EQ(rd.protocol, uint32_t(SMBHOST_READ_WORD));
    EXPECT_EQ(rd.address, kBridge);  // the read bit is the driver's, not written back
    EXPECT_EQ(host_status() & kErrorBits, 0u);
}

TEST_F(Smbhost, EepromReadMatchesTheChipAndIsCached) {
    const json before = state();
    // The 8 extra bytes lie beyond the length passed to the driver and must still hold 0xEE
    // afterwards.
    uint8_t image[SMBHOST_EEPROM_SIZE + 8];
    std::memset(image, 0xEE, sizeof(image));
    auto r = control(IOCTL_SMBHOST_READ_EEPROM, image, SMBHOST_EEPROM_SIZE, SMBHOST_EEPROM_SIZE);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.returned, SMBHOST_EEPROM_SIZE);
    std::vector<uint8_t> got(image, image + SMBHOST_EEPROM_SIZE);
    EXPECT_EQ(got, before["smbus"]["eeprom"].get<std::vector<uint8_t>>());
    EXPECT_EQ(image[SMBHOST_EEPROM_SIZE], 0xEE);
    // Taken after the first read so that it serves twice: the difference from the snapshot is 256
    // / 2 = 128 word reads, and the second read must leave the total exactly here.
    const uint64_t after_first = transactions();
    EXPECT_EQ(after_first - before["smbus"]["transactions"].get<uint64_t>(), 128u);  // one per word

    // Wiping the buffer first proves that the second call really delivers the image, and that the
    // comparison does not just see what the first call left.
    std::memset(image, 0xEE, sizeof(image));
    r = control(IOCTL_SMBHOST_READ_EEPROM, image, SMBHOST_EEPROM_SIZE, SMBHOST_EEPROM_SIZE);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(std::vector<uint8_t>(image, image + SMBHOST_EEPROM_SIZE), got);
    EXPECT_EQ(transactions(), after_first) << "a cached read went to the bus";
}

// ---- Buffers and codes the driver refuses ----

TEST_F(Smbhost, ShortBuffersAndUnknownCodesFailWith87AndMoveNothing) {
    struct Case {
        const char* what;
        DWORD code;
        DWORD in_len, out_len;
    };
    // In the short-buffer rows one length is usually exact and the other one byte too small, so
    // each row shows which of the two is checked. The function rows use neighbouring control
    // codes: 0x22345C has 0x345C >> 2 = 0xD17 as its function number. The last two rows keep the
    // transfer's function number but change the method bits or the device type, so a driver that
    // matched on the function alone would fail here.
    const Case cases[] = {
        {"transfer 275 in", IOCTL_SMBHOST_TRANSFER, 275, 276},
        {"transfer 275 out", IOCTL_SMBHOST_TRANSFER, 276, 275},
        {"transfer without buffers", IOCTL_SMBHOST_TRANSFER, 0, 0},
        {"EEPROM 255 out", IOCTL_SMBHOST_READ_EEPROM, 256, 255},
        {"EEPROM 255 in", IOCTL_SMBHOST_READ_EEPROM, 255, 256},
        {"strings 663 out", IOCTL_SMBHOST_GET_PLATFORM_STRINGS, 664, 663},
        {"strings 663 in", IOCTL_SMBHOST_GET_PLATFORM_STRINGS, 663, 664},
        {"links 131 out", IOCTL_SMBHOST_GET_LINKS, 132, 131},
        {"links 131 in", IOCTL_SMBHOST_GET_LINKS, 131, 132},
        {"controllers 131 out", IOCTL_SMBHOST_GET_CONTROLLERS, 132, 131},
        {"controllers 131 in", IOCTL_SMBHOST_GET_CONTROLLERS, 131, 132},
        {"I/O base 3 out", IOCTL_SMBHOST_GET_IO_BASE, 4, 3},
        {"I/O base 3 in", IOCTL_SMBHOST_GET_IO_BASE, 3, 4},
        {"I/O base alt 3 out", IOCTL_SMBHOST_GET_IO_BASE_ALT, 4, 3},
        {"I/O base alt 0 in", IOCTL_SMBHOST_GET_IO_BASE_ALT, 0, 4},
        {"function 0xD00", 0x223400, 276, 276},
        {"function 0xD03", 0x22340C, 276, 276},
        {"function 0xD10", 0x223440, 276, 276},
        {"function 0xD17", 0x22345C, 276, 276},
        {"transfer code, direct method", IOCTL_SMBHOST_TRANSFER | 1, 276, 276},
        {"transfer code, other device type", (IOCTL_SMBHOST_TRANSFER & 0xFFFF) | 0x230000, 276, 276},
    };
    const json before = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A write word to the bridge: had it run, the register would change.
        std::vector<uint8_t> buffer(700, 0xC5);
        // The same valid request is sent with every code, including the ones that expect something
        // else. A refused call that still reached the transfer path would put 0xF00F in the
        // register.
        SMBHOST_REQUEST w = request(SMBHOST_WRITE_WORD, kBridge, 0x1C, {0x0F, 0xF0});
        std::memcpy(buffer.data(), &w, sizeof(w));
        // Covers all 700 bytes, more than the largest length used (664), so a write beyond the
        // declared length is caught too.
        const std::vector<uint8_t> sent = buffer;
        auto r = control(c.code, buffer.data(), c.in_len, c.out_len);
        EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(r.returned, 0u);
        EXPECT_EQ(buffer, sent);
    }
    // Compared once after the loop: the transaction count catches traffic of any kind, and the
    // bridge registers catch a changed value.
    const json after = state();
    EXPECT_EQ(after["smbus"]["transactions"], before["smbus"]["transactions"]);
    EXPECT_EQ(after["smbus"]["bridge"], before["smbus"]["bridge"]);
}

// ---- Every protocol, as the devices see it on the bus ----

TEST_F(Smbhost, EveryProtocolReachesTheBusAsTheDeviceExpects) {
    // One transfer seen from both ends: what the caller sends and gets back, and what the machine
    // logged on the wire. The read flag is false for a process call even though that call returns
    // bytes.
    struct Case {
        const char* what;
        SMBHOST_REQUEST in;
        uint8_t address7;
        unsigned kind;  // SMB_CMD of host control: 0 quick .. 5 block
        bool read;
        std::vector<uint8_t> written, returned;  // on the bus, after the address
        uint32_t count;                          // in the reply
        std::vector<uint8_t> data;               // at the start of the reply's data
    };
    // Builds a 40-byte payload of 0x30 to 0x57, of which only the first 32 bytes (0x30 to 0x4F)
    // may go out. On the wire a block write is command, count, data; a block read returns count,
    // then data.
    std::vector<uint8_t> forty(40), first32(32);
    for (int i = 0; i < 40; ++i) forty[i] = uint8_t(0x30 + i);
    std::copy(forty.begin(), forty.begin() + 32, first32.begin());
    std::vector<uint8_t> block_written{0x40, 32};
    block_written.insert(block_written.end(), first32.begin(), first32.end());
    std::vector<uint8_t> block_returned{32};
    block_returned.insert(block_returned.end(), first32.begin(), first32.end());

    // Order matters: the byte, word and block reads fetch what earlier rows wrote, and the process
    // call at 0x1C returns the word that was written to 0x1E. The command 0x99 in the first three
    // rows must not appear on the bus, since those protocols carry no separate command byte.
    const Case cases[] = {
        {"quick command", request(SMBHOST_QUICK_COMMAND, kBridge, 0x99), kBridge7, 0, false, {}, {}, 0, {}},
        {"send byte: the byte goes as the command",
         request(SMBHOST_SEND_BYTE, kEeprom, 0x99, {0x10}),
         kEeprom7,
         1,
         false,
         {0x10},
         {},
         0,
         {0x10}},
        {"receive byte", request(SMBHOST_RECEIVE_BYTE, kEeprom, 0x99), kEeprom7, 1, true, {}, {0x5A}, 1, {0x5A}},
        {"write byte",
         request(SMBHOST_WRITE_BYTE, kEeprom, 0x20, {0xA7}),
         kEeprom7,
         2,
         false,
         {0x20, 0xA7},
         {},
         0,
         {0xA7}},
        {"read byte", request(SMBHOST_READ_BYTE, kEeprom, 0x20), kEeprom7, 2, true, {0x20}, {0xA7}, 1, {0xA7}},
        {"write word",
         request(SMBHOST_WRITE_WORD, kBridge, 0x1E, {0x02, 0x01}),
         kBridge7,
         3,
         false,
         {0x1E, 0x02, 0x01},
         {},
         0,
         {0x02, 0x01}},
        {"read word",
         request(SMBHOST_READ_WORD, kBridge, 0x1E),
         kBridge7,
         3,
         true,
         {0x1E},
         {0x02, 0x01},
         2,
         {0x02, 0x01}},
        // The bridge answers the call with the register after the two it was given.
        {"process call returns what the device sends",
         request(SMBHOST_PROCESS_CALL, kBridge, 0x1C, {0xAA, 0xBB}),
         kBridge7,
         4,
         false,
         {0x1C, 0xAA, 0xBB},
         {0x02, 0x01},
         2,
         {0x02, 0x01}},
        {"block write of 40 sends 32",
         request(SMBHOST_BLOCK_WRITE, kEeprom, 0x40, forty, 40),
         kEeprom7,
         5,
         false,
         block_written,
         {},
         32,
         first32},
        {"block write of 0 sends a count of 1",
         request(SMBHOST_BLOCK_WRITE, kEeprom, 0x80, {0x77}, 0),
         kEeprom7,
         5,
         false,
         {0x80, 1, 0x77},
         {},
         0,
         {0x77}},
        {"block read",
         request(SMBHOST_BLOCK_READ, kEeprom, 0x40, {}, 99),
         kEeprom7,
         5,
         true,
         {0x40},
         block_returned,
         32,
         first32},
    };
    // The receive byte reads where the send byte left the pointer.
    qor::machine::live::Result set;
    ASSERT_TRUE(machine_.call(qor::sys::kMsgMachineSetEeprom, 0x10, 0x5A, 0, {}, set));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The driver writes its reply into the buffer it was given, so a copy is sent and c.in
        // stays intact for the comparisons below.
        SMBHOST_REQUEST r = c.in;
        const uint64_t before = transactions();
        auto reply = control(IOCTL_SMBHOST_TRANSFER, r);
        ASSERT_EQ(reply.error, 0u);
        EXPECT_EQ(reply.returned, SMBHOST_REQUEST_SIZE);
        const json rec = last_record();
        // Exactly one new transaction also guarantees that the record just fetched belongs to this
        // request.
        EXPECT_EQ(transactions(), before + 1);
        EXPECT_EQ(rec["address"], c.address7);
        EXPECT_EQ(rec["kind"], c.kind);
        EXPECT_EQ(rec["read"], c.read);
        EXPECT_EQ(rec["written"].get<std::vector<uint8_t>>(), c.written);
        EXPECT_EQ(rec["returned"].get<std::vector<uint8_t>>(), c.returned);
        EXPECT_EQ(rec["result"], "ok");
        // The reply: fields the protocol does not return come back as they went in.
        EXPECT_EQ(r.protocol, c.in.protocol);
        EXPECT_EQ(r.address, c.in.address);
        EXPECT_EQ(r.command, c.in.command);
        EXPECT_EQ(r.pec, c.in.pec);
        // The reply count is not always the count on the wire: a block write of 40 comes back as
        // 32, whereas one of 0 goes out with a count of 1 but comes back as 0.
        EXPECT_EQ(r.count, c.count);
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), r.data));
        // The fill is checked from where caller or reply data ends. Block writes start at 40,
        // because bytes 32 to 39 still hold the caller's unsent payload; other protocols start at
        // 2 or at the end of the expected data if that is later. After a one-byte reply, byte 1 is
        // therefore not checked.
        EXPECT_TRUE(std::all_of(r.data + std::max<size_t>(c.data.size(), c.in.protocol == SMBHOST_BLOCK_WRITE ? 40 : 2),
                                r.data + sizeof(r.data), [](uint8_t b) { return b == 0xC5; }));
        EXPECT_EQ(host_status() & kErrorBits, 0u);
    }
    EXPECT_EQ(state()["smbus"]["bridge"]["0x1C"], 0xBBAA);  // the call's bytes latched at its stop
}

TEST_F(Smbhost, PacketErrorCheckingLeavesTheAuxiliaryControlClear) {
    qor::machine::live::Result set;
    // A block read takes its length from the first byte at the address, so 0xA0 must hold a valid
    // count before the loop. The write byte at the end of the list stores the same 3.
    ASSERT_TRUE(machine_.call(qor::sys::kMsgMachineSetEeprom, 0xA0, 3, 0, {}, set));  // a block of 3 there
    for (uint32_t protocol :
         {uint32_t(SMBHOST_READ_WORD), uint32_t(SMBHOST_BLOCK_READ), uint32_t(SMBHOST_WRITE_BYTE)}) {
        SCOPED_TRACE(protocol);
        SMBHOST_REQUEST r = request(protocol, kEeprom, 0xA0, {0x03}, 0, 1);
        ASSERT_EQ(control(IOCTL_SMBHOST_TRANSFER, r).error, 0u);
        qor::machine::live::Result aux;
        // Reads the register at offset 0x0D from the host's base 0x400 straight from the machine
        // after the request has completed, so it shows what the driver left behind for the next
        // transaction.
        ASSERT_TRUE(machine_.call(qor::sys::kMsgMachinePortRead, 0x40D, 1, 0, {}, aux));
        EXPECT_EQ(aux.value & 0x03, 0u);
    }
}

TEST_F(Smbhost, AnUnknownProtocolFailsWith87WithoutBusTraffic) {
    const uint64_t before = transactions();
    // 0xFFFFFFFF is -1 when taken as signed, so it would slip past an upper bound checked with a
    // signed comparison.
    for (uint32_t protocol : {10u, 0xFFFFFFFFu}) {
        SMBHOST_REQUEST r = request(protocol, kBridge, 0x1C);
        EXPECT_EQ(control(IOCTL_SMBHOST_TRANSFER, r).error, DWORD(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(transactions(), before);
}

// ---- Faults: each reaches the caller as its Win32 error and leaves the host usable ----

TEST_F(Smbhost, EveryFaultReachesTheCallerAndTheNextTransactionSucceeds) {
    struct Case {
        const char* fault;
        unsigned block_count;
        SMBHOST_REQUEST in;
        DWORD error;
        const char* recorded;  // how the machine logged the faulted transaction
    };
    // Valid block counts run from 1 to 32, so 0 and 40 test both sides of the range. Those two
    // rows are logged as "ok" because the bus transfer itself completes and it is the driver that
    // rejects the count. A stuck transaction is logged as "killed" and reaches the caller as a
    // timeout.
    const Case cases[] = {
        {"no_ack", 0, request(SMBHOST_READ_WORD, kBridge, 0x1C), ERROR_IO_DEVICE, "no_ack"},
        {"no_ack", 0, request(SMBHOST_BLOCK_WRITE, kBridge, 0x1C, {1, 2}, 2), ERROR_IO_DEVICE, "no_ack"},
        {"collision", 0, request(SMBHOST_WRITE_WORD, kBridge, 0x1C, {1, 2}), ERROR_BUSY, "collision"},
        {"failed", 0, request(SMBHOST_READ_BYTE, kBridge, 0x1C), ERROR_GEN_FAILURE, "failed"},
        {"stuck_busy", 0, request(SMBHOST_READ_WORD, kBridge, 0x1C), ERROR_SEM_TIMEOUT, "killed"},
        {"stuck_busy", 0, request(SMBHOST_BLOCK_READ, kEeprom, 0x00), ERROR_SEM_TIMEOUT, "killed"},
        {"block_count", 0, request(SMBHOST_BLOCK_READ, kEeprom, 0x00), ERROR_IO_DEVICE, "ok"},
        {"block_count", 40, request(SMBHOST_BLOCK_READ, kEeprom, 0x00), ERROR_IO_DEVICE, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " on protocol " + std::to_string(c.in.protocol));
        // Armed for a single transaction, so the follow-up request below meets a healthy device.
        // The shift turns the request's address into the 7-bit form: 0xA4 >> 1 = 0x52.
        inject(c.fault, uint8_t(c.in.address >> 1), 1, c.block_count);
        SMBHOST_REQUEST r = c.in;
        auto reply = control(IOCTL_SMBHOST_TRANSFER, r);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(reply.returned, 0u);
        // Taken before the follow-up request, which would otherwise replace the last log entry and
        // could hide a host left busy or with error bits set.
        const json s = state();
        EXPECT_EQ(s["smbus"]["log"].back()["result"], c.recorded);
        EXPECT_FALSE(s["smbus"]["busy"].get<bool>()) << "the host was left in a transaction";
        EXPECT_EQ(s["smbus"]["host_status"].get<uint32_t>() & kErrorBits, 0u);
        SMBHOST_REQUEST next = request(SMBHOST_READ_WORD, kBridge, 0x1C);
        EXPECT_EQ(control(IOCTL_SMBHOST_TRANSFER, next).error, 0u);
        EXPECT_EQ(next.count, 2u);
    }
}

// ---- EEPROM: the retry and the cache ----

TEST_F(Smbhost, AWordFailingOnceIsReadAgainAndTheImageIsComplete) {
    const json before = state();
    // One fault hits the first word read. The failed attempt counts as a transaction as well,
    // which gives 128 + 1 = 129 in total.
    inject("no_ack", kEeprom7, 1);
    uint8_t image[SMBHOST_EEPROM_SIZE];
    ASSERT_EQ(control(IOCTL_SMBHOST_READ_EEPROM, image).error, 0u);
    EXPECT_EQ(std::vector<uint8_t>(image, image + sizeof(image)),
              before["smbus"]["eeprom"].get<std::vector<uint8_t>>());
    EXPECT_EQ(transactions() - before["smbus"]["transactions"].get<uint64_t>(), 129u);
}

TEST_F(Smbhost, AWordFailingTwiceFailsTheReadAndCachesNothing) {
    // Two faults use up both the first attempt and its retry, so the whole read fails. None are
    // left over, and the second read can succeed.
    inject("no_ack", kEeprom7, 2);
    uint8_t image[SMBHOST_EEPROM_SIZE];
    std::memset(image, 0xEE, sizeof(image));
    auto r = control(IOCTL_SMBHOST_READ_EEPROM, image);
    EXPECT_EQ(r.error, DWORD(ERROR_IO_DEVICE));
    EXPECT_EQ(r.returned, 0u);
    // Counted from after the failed read, so a full 128 means that every word was fetched again,
    // including any that might have been kept.
    const uint64_t before = transactions();
    ASSERT_EQ(control(IOCTL_SMBHOST_READ_EEPROM, image).error, 0u);
    EXPECT_EQ(transactions() - before, 128u) << "a failed read was cached";
}

TEST_F(Smbhost, HostListInListModeDropsTheCachedImage) {
    uint8_t image[SMBHOST_EEPROM_SIZE];
    // Fills the cache before the first case. Each pass ends with another EEPROM read that fills it
    // again, so every case starts with a cached image.
    ASSERT_EQ(control(IOCTL_SMBHOST_READ_EEPROM, image).error, 0u);
    struct Case {
        uint32_t selector;
        uint32_t count;
        bool drops_cache;
    };
    // kqv20: one SMBus host after the 0x2448 marker, none after a 0x25A1.
    for (const Case& c : {Case{0x101, 1, false}, Case{0, 0, false}, Case{1, 1, true}, Case{0x100, 1, false}}) {
        SCOPED_TRACE(c.selector);
        SMBHOST_CONTROLLER_TABLE t;
        std::memset(&t, 0xC5, sizeof(t));
        // The same field is the selector on the way in and the number of hosts found on the way
        // out.
        t.selectorOrCount = c.selector;
        auto r = control(IOCTL_SMBHOST_GET_CONTROLLERS, t);
        ASSERT_EQ(r.error, 0u);
        EXPECT_EQ(r.returned, SMBHOST_CONTROLLER_TABLE_SIZE);
        EXPECT_EQ(t.selectorOrCount, c.count);
        if (c.count) {
            EXPECT_EQ(t.entries[0].bus, 0);
            EXPECT_EQ(t.entries[0].device, 31);
            EXPECT_EQ(t.entries[0].function, 3);
        }
        EXPECT_EQ(t.entries[0].untouched, 0xC5C5);
        // Entries from the returned count onwards keep their fill, so a caller may read only as
        // many entries as the count says.
        for (unsigned i = c.count; i < SMBHOST_TABLE_ENTRIES; ++i) EXPECT_EQ(t.entries[i].bus, 0xC5C5) << "entry " << i;
        const uint64_t before = transactions();
        ASSERT_EQ(control(IOCTL_SMBHOST_READ_EEPROM, image).error, 0u);
        EXPECT_EQ(transactions() - before, c.drops_cache ? 128u : 0u);
    }
}

// ---- Platform strings and the link table on the default machine ----

TEST_F(Smbhost, PlatformStringsAreTheMachinesSmbiosTexts) {
    SMBHOST_PLATFORM_STRINGS s;
    std::memset(&s, 0xC5, sizeof(s));
    auto r = control(IOCTL_SMBHOST_GET_PLATFORM_STRINGS, s);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.returned, SMBHOST_PLATFORM_STRINGS_SIZE);
    const json smbios = state()["smbios"];
    const std::string product = smbios["system"]["product"], serial = smbios["system"]["serial"],
                      maker = smbios["system"]["manufacturer"], board = smbios["baseboard"]["version"];
    // With an empty product name the comparisons below would prove little, so the test stops here.
    ASSERT_FALSE(product.empty());
    EXPECT_EQ(std::string(s.productName), product);
    // The reported lengths include the terminating zero.
    EXPECT_EQ(s.productNameLength, product.size() + 1);
    EXPECT_EQ(std::string(s.serialNumber), serial);
    EXPECT_EQ(s.serialNumberLength, serial.size() + 1);
    EXPECT_EQ(std::string(s.manufacturer), maker);
    EXPECT_EQ(s.manufacturerLength, maker.size() + 1);
    EXPECT_EQ(std::string(s.baseboardVersion), board);
    EXPECT_EQ(s.baseboardVersionLength, board.size() + 1);
    EXPECT_TRUE(std::all_of(s.notWritten, s.notWritten + 8, [](uint8_t b) { return b == 0xC5; }));
    // The rest of the 128-byte field is cleared, not just terminated; otherwise the 0xC5 fill
    // would still show.
    EXPECT_TRUE(std::all_of(s.productName + product.size(), s.productName + 128, [](char ch) { return ch == 0; }));
}

// ---- GPIO 17 through the device's life ----

TEST_F(Smbhost, Gpio17IsDrivenAtLoadAndFirstOpenKeptAtCloseAndDroppedAtUnload) {
    EXPECT_EQ(state()["gpio17"], "high");  // at load, and the fixture's open
    CloseHandle(dev_);
    dev_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(state()["gpio17"], "high") << "the last close changed GPIO 17";
    port_write(0x48C, 4, 0);  // the board pulls it low behind the driver's back
    ASSERT_EQ(state()["gpio17"], "low");
    HANDLE first = open_device();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state()["gpio17"], "high") << "the first open did not drive it";
    port_write(0x48C, 4, 0);
    HANDLE second = open_device();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state()["gpio17"], "low") << "a second open drove it again";
    CloseHandle(second);
    HANDLE third = open_device();  // two opens, one close: the device is still open
    ASSERT_NE(third, INVALID_HANDLE_VALUE);
    EXPECT_EQ(state()["gpio17"], "low") << "one close of two cleared the open flag";
    CloseHandle(third);
    // With this close all three handles opened here are gone, as is the fixture's own, so the next
    // open counts as the first again.
    CloseHandle(first);
    HANDLE again = open_device();  // both closed: this is a first open again
    EXPECT_EQ(state()["gpio17"], "high");
    CloseHandle(again);

    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceA(scm, "smbhost64", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS st;
    // Runs only after every handle has been closed. Unloading must both drop the pin and remove
    // the device name, which the failed open below confirms.
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(state()["gpio17"], "low");
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();  // loads again: high, device back
    EXPECT_EQ(state()["gpio17"], "high");
    HANDLE back = open_device();
    EXPECT_NE(back, INVALID_HANDLE_VALUE);
    CloseHandle(back);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

// "PollInterval" under the service's Parameters key, as it may be left by a user, and the interval
// the driver takes from it at load (it says which in the debug log).
struct PollSetting {
    const char* name;
    std::optional<DWORD> dword;       // a REG_DWORD value
    std::optional<std::string> text;  // a REG_SZ value
    unsigned expected_us;
};

class SmbhostPollInterval : public SmbhostBooted, public ::testing::WithParamInterface<PollSetting> {
protected:
    SmbhostPollInterval() {
        open_device_ = false;
        before_boot_ = [] {
            const char* key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\smbhost64\\Parameters";
            if (GetParam().dword) qor::win::reg::set_dword(key, "PollInterval", *GetParam().dword);
            if (GetParam().text) qor::win::reg::set_string(key, "PollInterval", *GetParam().text);
        };
    }
};

TEST_P(SmbhostPollInterval, OnlyFiveToAThousandMicrosecondsAreTaken) {
    const std::string line = "smbhost64: status polled every " + std::to_string(GetParam().expected_us) + " us\n";
    EXPECT_NE(read_file(root_.path() + "/system/debug.log").find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Values, SmbhostPollInterval,
                         ::testing::Values(PollSetting{"Missing", std::nullopt, std::nullopt, 1000},
                                           PollSetting{"Zero", 0, std::nullopt, 1000},
                                           PollSetting{"Four", 4, std::nullopt, 1000},
                                           PollSetting{"Five", 5, std::nullopt, 5},
                                           PollSetting{"AThousand", 1000, std::nullopt, 1000},
                                           PollSetting{"AThousandAndOne", 1001, std::nullopt, 1000},
                                           PollSetting{"AString", std::nullopt, "5", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qortest
