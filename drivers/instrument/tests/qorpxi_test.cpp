// qorpxi.sys in an in-process kernel host over a test machine, bound by hardware ID and started by
// the Plug and Play manager, used through real handles from this process and from client
// processes: start and its texts, the I/O controls with right and wrong buffers, the registers
// channel at the window's edges, the window mapped into processes, start variants of the resource
// list, power, removal.
#include <future>

#include "qorpxi_fixture.h"

namespace {

using namespace qorpxi_test;

// ---- Start, texts ----

TEST_F(Qorpxi, BothInstrumentsStartWithTheirTextsAndInterruptsOn) {
    boot();
    // state_of falls back to present when no device matches the bus, so comparing with started
    // also proves that the instrument was enumerated.
    EXPECT_EQ(state_of(1), pnp::DeviceState::started);
    EXPECT_EQ(state_of(2), pnp::DeviceState::started);
    auto all = events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].source, "qorpxi");
    EXPECT_EQ(all[0].event_id, 0x4FFF0001u);
    EXPECT_TRUE(all[0].strings.empty());
    // Called without a text, count_events counts only entries that carry no strings. Two entries
    // means one for each instrument.
    EXPECT_EQ(count_events(0x4FFF0004u), 2u);
    // The counts follow from where the interrupt sits. With three windows it is descriptor 6, the
    // last of 7; with two windows it is descriptor 4, the last of 5. One entry of each text shows
    // that neither instrument was given the other's list.
    EXPECT_EQ(count_events(0x4FFF0010u, "map_hardware: resource list count = 7"), 1u);
    EXPECT_EQ(count_events(0x4FFF0010u, "map_hardware: resource list count = 5"), 1u);
    for (auto& r : all)
        if (r.event_id == 0x4FFF0010u) {
            EXPECT_EQ(r.final_status, 0x4FFF0010u);
        }
    std::string log = debug_log();
    EXPECT_NE(log.find("QORPXI map_hardware: Mapping BAR4, length = 4096\n, start = 0xd0020000"), std::string::npos)
        << log;
    EXPECT_NE(log.find("QORPXI map_hardware: Mapped BAR4 = 0x"), std::string::npos);
    EXPECT_EQ(instrument(1)->state().interrupts_enabled, 1u);
    EXPECT_EQ(instrument(2)->state().interrupts_enabled, 1u);
    size_t enabled = 0;
    for (auto& i : pnp::interfaces()) enabled += i.enabled;
    // Two instruments with four channels each (message, event, stream, registers) give 8 enabled
    // interfaces.
    EXPECT_EQ(enabled, 8u);
}

TEST_F(Qorpxi, EachLinkSelectsItsChannel) {
    boot();
    // A 4-byte read tells them apart: the registers channel reads the window, the stream channel
    // the instrument's stream source, and the message and event channels refuse it as too short.
    ASSERT_TRUE(instrument(1)->set_window_register(0, 0x11223344));
    struct Case {
        const char* format;
        bool ok;
        // The stream value is the source's first four bytes, 00 01 02 03, read as one
        // little-endian word. It is compared only when ok is true.
        uint32_t value;
    } cases[] = {{QORPXI_USER_PATH_REGISTERS, true, 0x11223344},
                 {QORPXI_USER_PATH_MESSAGE, false, 0},
                 {QORPXI_USER_PATH_EVENT, false, 0},
                 {QORPXI_USER_PATH_STREAM, true, 0x03020100}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.format);
        HANDLE h = open(path(c.format, 1));
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        // Filled with a value no case expects, so a read that reports success without storing
        // anything still fails the comparison below.
        uint32_t v = 0xdeadbeef;
        DWORD n = 0xdeadbeef;
        BOOL ok = ReadFile(h, &v, 4, &n, nullptr);
        EXPECT_EQ(bool(ok), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        } else {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        }
        // Controls work on every channel.
        QORPXI_BUS_INFO info;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_GET_BUS_INFO, nullptr, 0, &info, sizeof(info), &n, nullptr));
        EXPECT_EQ(info.bus, 1u);
        EXPECT_EQ(info.slot, 3u);
    }
    // The machine has instruments on buses 1 and 2 only, so no link exists for bus 9 and the open
    // itself must fail.
    EXPECT_EQ(open(path("\\\\?\\qor-pxi-registers%d", 9)), INVALID_HANDLE_VALUE);
}

TEST_F(Qorpxi, AnUnknownFileNameOpensNoChannel) {
    boot();
    // The registers link with more path after it: the driver sees "\\Registers\\Other".
    HANDLE h = open(path(QORPXI_USER_PATH_REGISTERS, 1) + "\\Other");
    // The link resolves and the open succeeds. The unknown name shows only when a transfer is
    // tried, while controls, which do not depend on the channel, still answer.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    uint32_t v = 0;
    DWORD n = 0xdeadbeef;
    EXPECT_FALSE(ReadFile(h, &v, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(WriteFile(h, &v, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    QORPXI_BUS_INFO info;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_GET_BUS_INFO, nullptr, 0, &info, sizeof(info), &n, nullptr));
    std::string log = debug_log();
    // The whole line is matched, including the number after the routine name, so a driver change
    // that alters that number needs the same change here. c0000002 is STATUS_NOT_IMPLEMENTED,
    // which the caller sees as ERROR_INVALID_FUNCTION.
    EXPECT_NE(log.find("QORPXI QORPXI_Read:979: returning status c0000002\n"), std::string::npos) << log;
    EXPECT_NE(log.find("QORPXI QORPXI_Write:1064: returning status c0000002\n"), std::string::npos);
    // Major functions 3 and 4 are IRP_MJ_READ and IRP_MJ_WRITE. The one refused read and the one
    // refused write above must leave one entry each, with the status as both the event code and
    // the final status.
    int entries = 0;
    for (auto& r : events())
        if (r.event_id == 0xC0000002u && r.strings.empty() && r.final_status == 0xC0000002u &&
            (r.major_function == 3 || r.major_function == 4))
            ++entries;
    EXPECT_EQ(entries, 2);
}

// ---- Controls ----

struct ControlCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    DWORD code;
    // A length of 0 also makes the test pass a null pointer for that buffer.
    DWORD in_len, out_len;
    int bus;      // 1 with a window, 2 without
    DWORD error;  // 0: succeeds
    DWORD bytes;  // on success
};

// GoogleTest builds a new fixture for each case, so each one boots its own machine and no mapping
// or register value carries over to the next.
class Controls : public Qorpxi, public ::testing::WithParamInterface<ControlCase> {};

// One body serves accepted and refused controls. A refused one must leave the whole output buffer
// as it was. An accepted one must report the expected count, leave the canaries behind the buffer
// alone and give the values this machine is known to hold.
TEST_P(Controls, AnswerOrRefuseWithoutWritingPastWhatTheyReturn) {
    const ControlCase& c = GetParam();
    boot();
    HANDLE h = registers(c.bus);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The spare input byte keeps the vector from being empty. The 8 spare output bytes are
    // canaries that the call is never told about, because it gets out_len and not the vector's
    // size.
    std::vector<uint8_t> in(c.in_len + 1, 0), out(c.out_len + 8, kSentinel);
    // A register access at offset 8, value 0xCAFEF00D, when the control takes input.
    if (c.in_len >= 8) {
        uint32_t a[2] = {8, 0xCAFEF00D};
        std::memcpy(in.data(), a, 8);
    }
    // Byte offset 8 is register 2. Its starting value differs from the one a write sends, so a
    // read that returned the caller's own input, or a write that did nothing, would be noticed.
    ASSERT_TRUE(instrument(1)->set_window_register(8, 0x0BADF00D));
    DWORD n = 0xdeadbeef;
    SetLastError(0);
    BOOL ok = DeviceIoControl(h, c.code, c.in_len ? in.data() : nullptr, c.in_len, c.out_len ? out.data() : nullptr,
                              c.out_len, &n, nullptr);
    if (c.error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), c.error);
        // The loop covers the caller's part of the buffer as well as the canaries, since a refused
        // control may not leave partial output either.
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << "byte " << i;
        return;
    }
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(n, c.bytes);
    for (size_t i = c.out_len; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << "canary " << i;
    uint32_t w[4];
    // The copy is bounded by out.size() because out can be shorter than 16 bytes: with out_len 0
    // it holds just the 8 canaries. The cases below read only words that their control returned.
    std::memcpy(w, out.data(), std::min<size_t>(sizeof(w), out.size()));
    switch (c.code) {
    case IOCTL_QORPXI_GET_MESSAGE_SIZE: EXPECT_EQ(w[0], c.bus == 1 ? 256u : 512u); break;
    case IOCTL_QORPXI_GET_BUS_INFO:
        EXPECT_EQ(w[0], uint32_t(c.bus));
        EXPECT_EQ(w[1], c.bus == 1 ? 3u : 4u);
        EXPECT_EQ(w[2], 1u);
        EXPECT_EQ(w[3], 1u);
        break;
    case IOCTL_QORPXI_GET_REGISTER_INFO: {
        QORPXI_REGISTER_INFO info;
        std::memcpy(&info, out.data(), sizeof(info));
        EXPECT_EQ(info.present, c.bus == 1 ? 1 : 0);
        EXPECT_EQ(info.length, c.bus == 1 ? 4096u : 0u);
        EXPECT_EQ(info.physical, c.bus == 1 ? 0xd0020000ull : 0ull);
        break;
    }
    case IOCTL_QORPXI_READ_REGISTER: EXPECT_EQ(w[1], 0x0BADF00Du); break;
    // The instrument's own register is checked, not the output, because a write also succeeds with
    // an output buffer of 0 or 4 bytes, which has no room for the value. Index 2 is offset 8 / 4.
    case IOCTL_QORPXI_WRITE_REGISTER: EXPECT_EQ(instrument(1)->window().at(2), 0xCAFEF00Du); break;
    default: break;
    }
}

// Most controls want exact lengths, so the table steps to either side of them. A register write
// takes any output length and returns the smaller of that and 8: 0 gives 0, 4 gives 4, 16 gives 8.
// Without a window, register reads and writes fail with ERROR_INVALID_PARAMETER, but map and unmap
// fail with ERROR_INVALID_FUNCTION.
const ControlCase kControlCases[] = {
    {"message_size", IOCTL_QORPXI_GET_MESSAGE_SIZE, 0, 4, 1, 0, 4},
    {"message_size_no_window", IOCTL_QORPXI_GET_MESSAGE_SIZE, 0, 4, 2, 0, 4},
    {"message_size_short", IOCTL_QORPXI_GET_MESSAGE_SIZE, 0, 3, 1, ERROR_INVALID_PARAMETER, 0},
    {"message_size_long", IOCTL_QORPXI_GET_MESSAGE_SIZE, 0, 8, 1, ERROR_INVALID_PARAMETER, 0},
    {"bus_info", IOCTL_QORPXI_GET_BUS_INFO, 0, 16, 1, 0, 16},
    {"bus_info_no_window", IOCTL_QORPXI_GET_BUS_INFO, 0, 16, 2, 0, 16},
    {"bus_info_12", IOCTL_QORPXI_GET_BUS_INFO, 0, 12, 1, ERROR_INVALID_PARAMETER, 0},
    {"bus_info_20", IOCTL_QORPXI_GET_BUS_INFO, 0, 20, 1, ERROR_INVALID_PARAMETER, 0},
    {"register_info", IOCTL_QORPXI_GET_REGISTER_INFO, 0, 16, 1, 0, 16},
    {"register_info_no_window", IOCTL_QORPXI_GET_REGISTER_INFO, 0, 16, 2, 0, 16},
    {"register_info_15", IOCTL_QORPXI_GET_REGISTER_INFO, 0, 15, 1, ERROR_INVALID_PARAMETER, 0},
    {"read_register", IOCTL_QORPXI_READ_REGISTER, 8, 8, 1, 0, 8},
    {"read_register_in_4", IOCTL_QORPXI_READ_REGISTER, 4, 8, 1, ERROR_INVALID_PARAMETER, 0},
    {"read_register_out_4", IOCTL_QORPXI_READ_REGISTER, 8, 4, 1, ERROR_INVALID_PARAMETER, 0},
    {"read_register_no_window", IOCTL_QORPXI_READ_REGISTER, 8, 8, 2, ERROR_INVALID_PARAMETER, 0},
    {"write_register", IOCTL_QORPXI_WRITE_REGISTER, 8, 8, 1, 0, 8},
    {"write_register_out_0", IOCTL_QORPXI_WRITE_REGISTER, 8, 0, 1, 0, 0},
    {"write_register_out_4", IOCTL_QORPXI_WRITE_REGISTER, 8, 4, 1, 0, 4},
    {"write_register_out_16", IOCTL_QORPXI_WRITE_REGISTER, 8, 16, 1, 0, 8},
    {"write_register_in_9", IOCTL_QORPXI_WRITE_REGISTER, 9, 8, 1, ERROR_INVALID_PARAMETER, 0},
    {"write_register_no_window", IOCTL_QORPXI_WRITE_REGISTER, 8, 8, 2, ERROR_INVALID_PARAMETER, 0},
    {"map_12", IOCTL_QORPXI_MAP_BAR, 0, 12, 1, ERROR_INVALID_PARAMETER, 0},
    {"map_8_from_64_bit", IOCTL_QORPXI_MAP_BAR, 0, 8, 1, ERROR_INVALID_PARAMETER, 0},
    {"map_no_window", IOCTL_QORPXI_MAP_BAR, 0, 16, 2, ERROR_INVALID_FUNCTION, 0},
    {"unmap_4_from_64_bit", IOCTL_QORPXI_UNMAP_BAR, 4, 0, 1, ERROR_INVALID_PARAMETER, 0},
    {"unmap_unmapped", IOCTL_QORPXI_UNMAP_BAR, 8, 0, 1, kErrorBadCommand, 0},
    {"unmap_no_window", IOCTL_QORPXI_UNMAP_BAR, 8, 0, 2, ERROR_INVALID_FUNCTION, 0},
    {"unknown", 0x22201C, 0, 4, 1, ERROR_INVALID_FUNCTION, 0},
};
INSTANTIATE_TEST_SUITE_P(All, Controls, ::testing::ValuesIn(kControlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs one refused call for each text and expects exactly one matching event-log entry. The count
// is over the whole log of this boot, so two rows may not share both event code and text. To add a
// row, choose lengths that give a text of its own.
TEST_F(Qorpxi, RefusedControlsWriteTheirTexts) {
    boot();
    struct Case {
        DWORD code, in_len, out_len;
        int bus;
        uint32_t event;
        const char* text;
    } cases[] = {
        {IOCTL_QORPXI_GET_MESSAGE_SIZE, 0, 2, 1, 0xCFFF000E,
         "QORPXI QORPXI_DeviceControl: Get message size buf len (2) is not 4"},
        {IOCTL_QORPXI_GET_BUS_INFO, 0, 12, 1, 0xCFFF000E,
         "QORPXI QORPXI_DeviceControl: Get bus info buf len (12) is not 16"},
        {IOCTL_QORPXI_GET_REGISTER_INFO, 0, 8, 1, 0xCFFF000E,
         "QORPXI QORPXI_DeviceControl: Get register info buf len (8) is not 16\n"},
        {IOCTL_QORPXI_READ_REGISTER, 4, 8, 1, 0xCFFF000E, "QORPXI IoctlReadRegister: input buf len (4) is not 8"},
        {IOCTL_QORPXI_READ_REGISTER, 8, 9, 1, 0xCFFF000E, "QORPXI IoctlReadRegister: output buf len (9) is not 8"},
        {IOCTL_QORPXI_WRITE_REGISTER, 7, 8, 1, 0xCFFF000E, "QORPXI IoctlWriteRegister: input buf len (7) is not 8"},
        {IOCTL_QORPXI_READ_REGISTER, 8, 8, 2, 0x8FFF000F, "IoctlReadRegister: read register IOCTL not supported"},
        {IOCTL_QORPXI_WRITE_REGISTER, 8, 8, 2, 0x8FFF000F, "IoctlWriteRegister: write register IOCTL not supported"},
        {IOCTL_QORPXI_MAP_BAR, 0, 12, 1, 0xCFFF000E, "QORPXI IoctlMapBar: Mapped bar info buf len (12) is not 16"},
        {IOCTL_QORPXI_MAP_BAR, 0, 16, 2, 0x8FFF000F, "IoctlMapBar: map registers bar IOCTL not supported"},
        {IOCTL_QORPXI_UNMAP_BAR, 4, 0, 1, 0xCFFF000E, "QORPXI IoctlUnmapBar: Unmap addr buf len (4) is not 8"},
        {IOCTL_QORPXI_UNMAP_BAR, 8, 0, 2, 0x8FFF000F, "IoctlUnmapBar: unmap registers bar IOCTL not supported"},
        {IOCTL_QORPXI_UNMAP_BAR, 8, 0, 1, 0xCFFF000E,
         "IoctlUnmapBar: unmap registers bar IOCTL requires mapping it first"},
        {0x22201C, 0, 0, 1, 0xCFFF000E, "QORPXI_DeviceControl: Unknown device request: 0022201c"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        HANDLE h = registers(c.bus);
        std::vector<uint8_t> in(c.in_len + 1, 0), out(c.out_len + 1, 0);
        DWORD n = 0;
        EXPECT_FALSE(DeviceIoControl(h, c.code, in.data(), c.in_len, out.data(), c.out_len, &n, nullptr));
        // The comparison is on the complete string, so a trailing newline counts. The register
        // info text ends in one and its neighbours do not.
        EXPECT_EQ(count_events(c.event, c.text), 1u);
        close(h);
    }
    // The debugger output is checked apart from the event log because the two can differ for the
    // same refusal: the unknown request's line has a leading "QORPXI " and a newline that its
    // event-log entry lacks.
    std::string log = debug_log();
    EXPECT_NE(log.find("QORPXI IoctlReadRegister: input buf len (4) is not 8\n"), std::string::npos);
    EXPECT_NE(log.find("QORPXI QORPXI_DeviceControl: Unknown device request: 0022201c\n"), std::string::npos);
}

// An offset is rounded down to its 4-byte register, so 6 reaches the register at 4 and 4095 the
// one at 4092. 4096 is the first offset outside. 0xFFFFFFFC is there because adding 4 to it wraps
// to 0 in 32 bits, which would slip past a check made on the sum.
TEST_F(Qorpxi, RegisterControlsStayInsideTheWindow) {
    boot();
    HANDLE h = registers(1);
    ASSERT_TRUE(instrument(1)->set_window_register(4, 0x44444444));
    ASSERT_TRUE(instrument(1)->set_window_register(4092, 0x99999999));
    struct Case {
        uint32_t offset;
        bool ok;
        // What the read returns before this row's write. The rows depend on their order: 4095
        // expects the value that the row for 4092 has just written to the same register.
        uint32_t value;
    } cases[] = {{6, true, 0x44444444},
                 {4092, true, 0x99999999},
                 {4095, true, 0x12345678},
                 {4096, false, 0},
                 {0xFFFFFFFC, false, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.offset);
        QORPXI_REGISTER_ACCESS a = {c.offset, 0x12345678};
        DWORD n = 0;
        BOOL ok = DeviceIoControl(h, IOCTL_QORPXI_READ_REGISTER, &a, 8, &a, 8, &n, nullptr);
        EXPECT_EQ(bool(ok), c.ok);
        if (c.ok) {
            EXPECT_EQ(a.value, c.value);
        } else {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        }
        // The same structure is input and output, so the read has replaced its value. It must be
        // filled again before it can serve as the write's input.
        a = {c.offset, 0x12345678};
        ok = DeviceIoControl(h, IOCTL_QORPXI_WRITE_REGISTER, &a, 8, &a, 8, &n, nullptr);
        EXPECT_EQ(bool(ok), c.ok);
    }
    // Index 1 is the register at offset 4, written through offset 6. Index 1023 is the one at
    // 4092, the last in the window.
    EXPECT_EQ(instrument(1)->window().at(1), 0x12345678u);
    EXPECT_EQ(instrument(1)->window().at(1023), 0x12345678u);
}

// ---- The registers channel ----

struct TransferCase {
    const char* name;
    bool write;
    uint32_t offset, length;
    DWORD error;  // 0: succeeds with `length` bytes
    bool logged;  // the access was logged as accepted
};

// As with the controls, each case boots a fresh machine, so a write in one case cannot change what
// another reads.
class Transfers : public Qorpxi, public ::testing::WithParamInterface<TransferCase> {};

// Does one transfer at a chosen position and compares three things: the caller's buffer, the
// instrument's registers and whether the driver logged the access as accepted.
TEST_P(Transfers, AtTheWindowsEdges) {
    const TransferCase& c = GetParam();
    boot();
    HANDLE h = registers(1);
    // Each register holds its own index, so a value tells which register it came from. A read at
    // 4088 starts at register 1022 and must give 0xA00003FE.
    for (uint32_t r = 0; r < 1024; ++r) ASSERT_TRUE(instrument(1)->set_window_register(r * 4, 0xA0000000u + r));
    LONG high = 0;
    // Passing the high half makes this a 64-bit position. Without it, 0xFFFFFFFC would be taken as
    // -4, a seek to before the start. No offset in the table is 0xFFFFFFFF, so comparing with
    // INVALID_SET_FILE_POINTER is enough here.
    ASSERT_NE(SetFilePointer(h, LONG(c.offset), &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    std::vector<uint8_t> buf(c.length + 8, kSentinel);
    for (uint32_t i = 0; c.write && i < c.length; ++i) buf[i] = uint8_t(0x10 + i);
    DWORD n = 0xdeadbeef;
    BOOL ok =
        c.write ? WriteFile(h, buf.data(), c.length, &n, nullptr) : ReadFile(h, buf.data(), c.length, &n, nullptr);
    if (c.error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), c.error);
        // Only a read can spoil the caller's buffer. For a write the buffer holds the test's own
        // pattern, so there are no sentinels to look for in its first part.
        if (!c.write) {
            for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], kSentinel) << i;
        }
    } else {
        ASSERT_TRUE(ok) << GetLastError();
        EXPECT_EQ(n, c.length);
        for (uint32_t i = c.length; i < buf.size(); ++i) ASSERT_EQ(buf[i], kSentinel) << "canary " << i;
        // Compares register by register. A write's first word is 0x13121110, from the bytes 10 11
        // 12 13. With length 0 the loop does not run and only the returned count and the canaries
        // are checked.
        for (uint32_t r = 0; r < c.length / 4; ++r) {
            uint32_t v;
            std::memcpy(&v, buf.data() + r * 4, 4);
            if (c.write) {
                EXPECT_EQ(instrument(1)->window().at(c.offset / 4 + r), v);
            } else {
                EXPECT_EQ(v, 0xA0000000u + c.offset / 4 + r);
            }
        }
    }
    const char* routine = c.write ? "directregs_write" : "directregs_read";
    // The two parts are searched separately because the device address between them varies. The
    // second part is what marks acceptance: the line for a transfer beyond the window says " len 8
    // + offset", not " length 8 offset", so it does not match.
    bool logged = debug_log().find(std::string("QORPXI ") + routine + ": device 0x") != std::string::npos &&
                  debug_log().find(" length " + std::to_string(c.length) + " offset ") != std::string::npos;
    EXPECT_EQ(logged, c.logged);
}

// The bounds come before the log line and the whole-register check after it. 3 bytes is too short
// and is not logged; 6 bytes is logged, then refused. 4092 + 8 = 4100 passes the end at 4096,
// whereas 4088 + 8 just reaches it. 0xFFFFFFFC + 8 would wrap to 4 in 32 bits and must still be
// refused. A write of 0 bytes succeeds.
const TransferCase kTransferCases[] = {
    {"read_4_at_0", false, 0, 4, 0, true},
    {"read_3", false, 0, 3, ERROR_INSUFFICIENT_BUFFER, false},
    {"read_6", false, 0, 6, ERROR_INVALID_PARAMETER, true},
    {"write_6", true, 0, 6, ERROR_INVALID_PARAMETER, true},
    {"read_8_at_4088", false, 4088, 8, 0, true},
    {"read_8_at_4092", false, 4092, 8, ERROR_MORE_DATA, false},
    {"read_8_at_fffffffc", false, 0xFFFFFFFC, 8, ERROR_MORE_DATA, false},
    {"write_8_at_4088", true, 4088, 8, 0, true},
    {"write_8_at_4092", true, 4092, 8, ERROR_MORE_DATA, false},
    {"read_whole_window", false, 0, 4096, 0, true},
    {"write_0", true, 16, 0, 0, true},
};
INSTANTIATE_TEST_SUITE_P(All, Transfers, ::testing::ValuesIn(kTransferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A position beyond the window is refused whatever its width: 4 GiB + x never reaches offset x.
TEST_F(Qorpxi, PositionsAbove4GiBAreBeyondTheWindow) {
    boot();
    HANDLE h = registers(1);
    for (uint32_t r = 0; r < 4; ++r) ASSERT_TRUE(instrument(1)->set_window_register(r * 4, 0xA0000000u + r));
    // Cut to 32 bits, these positions become 0, 8 and 0, all inside the window, so a driver that
    // dropped the high half would accept them. The last has the largest high half that keeps the
    // position positive.
    for (uint64_t position : {0x100000000ull, 0x100000008ull, 0x7FFFFFFF00000000ull}) {
        SCOPED_TRACE(position);
        auto seek = [&] {
            LONG high = LONG(position >> 32);
            // 0xFFFFFFFF can also be the low half of a valid position, so the seek counts as
            // failed only if the last error is set too.
            return SetFilePointer(h, LONG(uint32_t(position)), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER ||
                   GetLastError() == NO_ERROR;
        };
        ASSERT_TRUE(seek());
        uint8_t buf[8];
        std::memset(buf, kSentinel, sizeof(buf));
        DWORD n = 0xdeadbeef;
        EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
        for (uint8_t b : buf) EXPECT_EQ(b, kSentinel);
        // Seeks again so that the write is tried at the same position whatever the refused read
        // did to the file pointer.
        ASSERT_TRUE(seek());
        uint32_t value = 0x12345678;
        EXPECT_FALSE(WriteFile(h, &value, 4, &n, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    }
    // Registers 0 to 3 cover bytes 0 to 15, and so the places where the truncated positions would
    // have landed.
    for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(instrument(1)->window().at(r), 0xA0000000u + r);
}

// The handle is synchronous and starts at position 0, and each successful transfer moves it on by
// the bytes moved. Four reads of 4 bytes leave it at 16, so the write with no seek before it must
// land in register 4.
TEST_F(Qorpxi, ConsecutiveReadsReachConsecutiveRegisters) {
    boot();
    HANDLE h = registers(1);
    for (uint32_t r = 0; r < 4; ++r) ASSERT_TRUE(instrument(1)->set_window_register(r * 4, 0x100 + r));
    for (uint32_t r = 0; r < 4; ++r) {
        uint32_t v = 0;
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, &v, 4, &n, nullptr));
        EXPECT_EQ(v, 0x100 + r);
    }
    uint32_t w = 0x77;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, &w, 4, &n, nullptr));
    EXPECT_EQ(instrument(1)->window().at(4), 0x77u);
}

// Each accepted read's two records, the debugger line and the event-log entry, are whole in their
// files by the time its ReadFile returns: a reader that looks then finds them, and nothing after.
TEST_F(Qorpxi, EachRegisterReadIsInBothLogsWhenItsReadFileReturns) {
    boot();
    HANDLE h = registers(1);
    const std::string line_head = "QORPXI directregs_read: device ";
    std::string device;
    for (uint32_t r = 0; r < 16; ++r) {
        SCOPED_TRACE(r);
        uint32_t v = 0;
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, &v, 4, &n, nullptr));
        std::string log = debug_log();
        ASSERT_FALSE(log.empty());
        // A final newline shows that the last line was written whole, and the extraction of that
        // line below relies on it.
        ASSERT_EQ(log.back(), '\n');
        // Starting the search at size - 2 skips the final newline and finds the one before it. For
        // "a\nb\n" it starts at index 2, finds index 1 and leaves "b\n". If there is no earlier
        // newline, npos + 1 is 0 and the whole log is taken.
        std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        ASSERT_EQ(last.rfind(line_head, 0), 0u) << last;
        // The device address is not known beforehand, so it is taken from the first read's line.
        // Every later read must then show the same one.
        if (device.empty()) device = last.substr(line_head.size(), last.find(' ', line_head.size()) - line_head.size());
        const std::string text = "device " + device + " length 4 offset " + std::to_string(4 * r);
        EXPECT_EQ(last, "QORPXI directregs_read: " + text + "\n");
        auto records = events();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().event_id, 0x4FFF0010u);
        // back() must be this read's entry, so nothing may be logged after it. The offset grows by
        // 4 with each read (12 when r is 3), which makes each text unique and lets the count below
        // demand exactly one.
        EXPECT_EQ(records.back().strings, std::vector<std::string>{"directregs_read: " + text});
        EXPECT_EQ(count_events(0x4FFF0010u, "directregs_read: " + text), 1u);
    }
}

// Instrument 2 has no registers window, yet its link still opens. Read and write fail with the
// same error as an unknown file name does, so the texts are what tell the two refusals apart.
TEST_F(Qorpxi, WithoutAWindowTheChannelIsNotSupported) {
    boot();
    HANDLE h = registers(2);
    uint32_t v = 0;
    DWORD n = 0xdeadbeef;
    EXPECT_FALSE(ReadFile(h, &v, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_FALSE(WriteFile(h, &v, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(count_events(0x8FFF000Fu, "QORPXI_Read: read registers not supported"), 1u);
    EXPECT_EQ(count_events(0x8FFF000Fu, "QORPXI_Write: write registers not supported"), 1u);
}

TEST_F(Qorpxi, ARefusedTransferLogsItsTextCutToTheEntry) {
    boot();
    HANDLE h = registers(1);
    LONG high = 0;
    SetFilePointer(h, 4092, &high, FILE_BEGIN);
    uint8_t buf[8];
    DWORD n;
    ASSERT_FALSE(ReadFile(h, buf, 8, &n, nullptr));
    std::string log = debug_log();
    auto at = log.find("QORPXI directregs_read: device 0x");
    ASSERT_NE(at, std::string::npos);
    // 31 is the length of the searched text up to and including the space after "device", so the
    // address starts at at + 31 and runs to the next space. Changing the text means changing this
    // number.
    std::string device = log.substr(at + 31, log.find(' ', at + 31) - at - 31);
    std::string full = "QORPXI directregs_read: device " + device + " len 8 + offset 4092 > max 4096 (buffer overflow)";
    bool found = false;
    for (auto& r : events()) {
        // Entries of other kinds are passed over, but each error entry with a single string must
        // be this text. The words around the address take 80 characters, so an address longer than
        // 15 characters makes the entry end early. found makes sure that at least one was
        // compared.
        if (r.event_id != 0xCFFF000Eu || r.strings.size() != 1) continue;
        found = true;
        // The largest entry holds 95 characters after the fixed packet.
        EXPECT_EQ(r.strings[0], full.substr(0, std::min<size_t>(full.size(), 95)));
    }
    EXPECT_TRUE(found);
}

// ---- The window mapped into processes ----

TEST_F(Qorpxi, MappedWindowTakesPlainLoadsAndStoresOnceAtATime) {
    boot();
    HANDLE h = registers(1);
    QORPXI_MAPPING64 m;
    std::memset(&m, kSentinel, sizeof(m));
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(m.length, 4096u);
    // volatile keeps the compiler from merging or dropping the loads and stores, which must really
    // reach the shared window. The pointer is valid only until the unmap below.
    auto* regs = reinterpret_cast<volatile uint32_t*>(uintptr_t(m.address));
    regs[5] = 0xFEEDFACE;
    EXPECT_EQ(instrument(1)->window().at(5), 0xFEEDFACEu);
    // Checks the other direction: a change made on the instrument's side at offset 24 is seen
    // through the mapping as register 6.
    ASSERT_TRUE(instrument(1)->set_window_register(24, 0x600D));
    EXPECT_EQ(regs[6], 0x600Du);

    QORPXI_MAPPING64 again;
    // The window can be mapped once at a time, even through the handle that already maps it. The
    // refusal must leave the first mapping in place, as the successful unmap below shows.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &again, sizeof(again), &n, nullptr));
    EXPECT_EQ(GetLastError(), kErrorBadCommand);
    EXPECT_EQ(count_events(0xCFFF000Eu, "IoctlMapBar: cannot map registers bar (already mapped)"), 1u);

    // A wrong address still unmaps the window, at the kept address.
    uint64_t wrong = m.address + 0x1000;
    // One page past the real address. The driver unmaps the address it saved and not the one it is
    // given.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_UNMAP_BAR, &wrong, 8, nullptr, 0, &n, nullptr)) << GetLastError();
    // The debugger gets the whole line; the event-log entry holds what fits of the same text.
    std::string log = debug_log();
    auto at = log.find("QORPXI IoctlUnmapBar: Unmapping registers BAR. Saved VA = ");
    ASSERT_NE(at, std::string::npos);
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" (will use saved addr)"), std::string::npos) << line;
    // The entry must be a prefix of the debugger's line and must itself begin with the fixed
    // words. The first condition allows for the cut; the second keeps a shorter, unrelated prefix
    // from passing.
    bool saved = false;
    for (auto& r : events())
        if (r.event_id == 0x4FFF0010u && r.strings.size() == 1 && !r.strings[0].empty() &&
            line.rfind(r.strings[0], 0) == 0 &&
            r.strings[0].rfind("QORPXI IoctlUnmapBar: Unmapping registers BAR. Saved VA = ", 0) == 0)
            saved = true;
    EXPECT_TRUE(saved);
    EXPECT_EQ(count_events(0x4FFF0010u, "QORPXI IoctlUnmapBar: Unmapped registers BAR success"), 1u);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_QORPXI_UNMAP_BAR, &m.address, 8, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), kErrorBadCommand);
    // The refused second unmap must not leave the window looking mapped, so it can be mapped and
    // unmapped once more.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr));
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_UNMAP_BAR, &m.address, 8, nullptr, 0, &n, nullptr));
}

// The unmap returns the address's size, without an output buffer as well; an output buffer
// shorter than that is never written past.
TEST_F(Qorpxi, UnmapReturnsTheSizeOfTheAddress) {
    boot();
    HANDLE h = registers(1);
    struct Case {
        DWORD out_len;
        DWORD returned;
    } cases[] = {{0, 8}, {8, 8}, {16, 8}, {4, 4}};
    // Each round maps the window again because the unmap under test releases it. The returned
    // count is the smaller of the address's 8 bytes and out_len, but 8 when there is no output
    // buffer at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out_len);
        QORPXI_MAPPING64 m;
        DWORD n = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr));
        uint8_t out[17];
        std::memset(out, 0xA5, sizeof(out));
        n = 99;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_UNMAP_BAR, &m.address, 8, c.out_len ? out : nullptr, c.out_len, &n,
                                    nullptr))
            << GetLastError();
        EXPECT_EQ(n, c.returned);
        // Starts at the returned count, so with a 16-byte buffer bytes 8 to 15 must stay untouched
        // too. The 17th byte lies past the longest buffer.
        for (DWORD i = c.returned; i < sizeof(out); ++i) EXPECT_EQ(out[i], 0xA5) << i;
    }
    EXPECT_EQ(debug_log().find("*** "), std::string::npos);
}

// The mapping belongs to the handle that made it. Closing another handle to the same channel
// leaves it alone, which the refused map through a third handle proves; closing the owner releases
// it.
TEST_F(Qorpxi, OnlyTheMappingHandlesCleanupReleasesIt) {
    boot();
    HANDLE owner = registers(1);
    HANDLE other = registers(1);
    QORPXI_MAPPING64 m;
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(owner, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr));
    close(other);
    HANDLE probe = registers(1);
    EXPECT_FALSE(DeviceIoControl(probe, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr));
    EXPECT_EQ(GetLastError(), kErrorBadCommand);
    close(owner);
    // The text is looked for straight after close() with no polling, since closing a handle of
    // this process finishes its cleanup before returning. Only the handles of a dead process need
    // map_once_free.
    EXPECT_EQ(count_events(0x4FFF0010u, "QORPXI clean_registers: Unmapped registers BAR success"), 1u);
    ASSERT_TRUE(DeviceIoControl(probe, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr)) << GetLastError();
}

TEST_F(Qorpxi, AnotherProcessCannotUnmapAndADeadOwnerReleases) {
    boot();
    std::string channel = path(QORPXI_USER_PATH_REGISTERS, 1);
    HoldingClient client;
    ASSERT_TRUE(client.start(channel)) << client.first_line;
    // start() returns once the client's first line has arrived, so this holds only because the
    // client stores to the registers before it prints that line.
    EXPECT_EQ(instrument(1)->window().at(3), 0x5A5A0003u);
    unsigned long long address = 0;
    unsigned length = 0;
    ASSERT_EQ(std::sscanf(client.first_line.c_str(), "mapped %llx %x", &address, &length), 2);
    EXPECT_EQ(length, 4096u);
    HANDLE h = registers(1);
    uint64_t a = address;
    DWORD n = 0;
    // The address is the right one, but it belongs to the client's address space. A process that
    // did not make the mapping is denied, and the check after the two refusals shows that the
    // window is still taken.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_QORPXI_UNMAP_BAR, &a, 8, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%llx", address);
    // A second client process gets the same answer: 5 is ERROR_ACCESS_DENIED.
    EXPECT_EQ(run_client({"unmap", channel, hex}), "error 5\n");
    // Still the client's.
    QORPXI_MAPPING64 m;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr));
    client.kill();
    EXPECT_TRUE(map_once_free(h));
}

// Here the owner ends by itself instead of being killed, again without an unmap. run_client waits
// for its exit, but the cleanup of its handles may come a little later, so the map is retried.
TEST_F(Qorpxi, AnOwnerThatExitsWithoutUnmappingReleases) {
    boot();
    std::string channel = path(QORPXI_USER_PATH_REGISTERS, 1);
    EXPECT_EQ(run_client({"map", channel, "exit"}).rfind("mapped ", 0), 0u);
    EXPECT_TRUE(map_once_free(registers(1)));
}

// ---- Start variants ----

struct StartCase {
    const char* name;
    std::string resources;  // the first instrument's "resources" entry, or empty for the default
    std::string mailbox;
    bool starts;
    // Checked only for cases that start; a failed start has no channel to ask.
    bool window;
    std::vector<std::string> debug;                       // lines expected in the debug output
    // Each must occur exactly once and match in full, including a trailing newline where the
    // driver writes one.
    std::vector<std::pair<uint32_t, std::string>> texts;  // event-log text entries expected
    bool no_error_entry;                                  // no error entry at all
};

class StartVariants : public Qorpxi, public ::testing::WithParamInterface<StartCase> {};

// Only the first instrument's resource list changes. The second keeps its default and must start
// whatever happens to the first, so one failed start may not affect the other device.
TEST_P(StartVariants, StartOrFailAsTheResourcesSay) {
    const StartCase& c = GetParam();
    // Both fragments begin with a comma because machine_json puts them after the instrument's last
    // entry. An empty resources string adds no entry at all and leaves the default list.
    std::string extra = c.mailbox + (c.resources.empty() ? "" : R"(, "resources": )" + c.resources);
    boot(machine_json(extra, kSecondMailbox));
    EXPECT_EQ(state_of(1), c.starts ? pnp::DeviceState::started : pnp::DeviceState::added);
    EXPECT_EQ(state_of(2), pnp::DeviceState::started);
    std::string log = debug_log();
    for (auto& line : c.debug) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (auto& [code, text] : c.texts) EXPECT_EQ(count_events(code, text), 1u) << text;
    if (c.no_error_entry) {
        // The top two bits of an event code are its severity, and 3 means error. 0xCFFF000E
        // shifted by 30 gives 3, while the warning 0x8FFF000F gives 2 and is allowed.
        for (auto& r : events()) EXPECT_NE(r.event_id >> 30, 3u) << (r.strings.empty() ? "" : r.strings[0]);
    }
    HANDLE h = registers(1);
    if (!c.starts) {
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);  // its interfaces stay disabled
        EXPECT_EQ(instrument(1)->state().interrupts_enabled, 0u);
        return;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    QORPXI_REGISTER_INFO info;
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_GET_REGISTER_INFO, nullptr, 0, &info, sizeof(info), &n, nullptr));
    EXPECT_EQ(info.present, c.window ? 1 : 0);
}

// Positions count from 0. Descriptors 0 and 2 must be memory. An interrupt at 4 starts the
// instrument without a window, even if bar4 follows. Otherwise the list needs at least 7 entries
// with the interrupt at 6; in the six-entry case it sits at 5 and the start fails. With a private
// entry at 4 and the interrupt at 6 the instrument starts, but bar4 at 5 is not used as the
// window.
const StartCase kStartCases[] = {
    {"interrupt_at_4",
     R"(["bar0", "private", "bar2", "private", "interrupt", "bar4"])",
     kFirstMailbox,
     true,
     false,
     {},
     {{0x4FFF0010u, "map_hardware: resource list count = 6"}},
     true},
    {"five_without_interrupt_at_4",
     R"(["bar0", "private", "bar2", "private", "bar4"])",
     kFirstMailbox,
     false,
     false,
     {"QORPXI map_hardware: desc 4 not interrupt\n",
      "QORPXI map_hardware: desc 4 not interrupt and not enough elements (count = 5)\n",
      "QORPXI QORPXI_PnP_start_device: map_hardware returning status 0xc0000001\n"},
     {{0x8FFF000Fu, "map_hardware: desc 4 not interrupt\n"},
      {0xCFFF000Eu, "map_hardware: desc 4 not interrupt and not enough elements (count = 5)"}},
     false},
    {"six_without_interrupt_at_4",
     R"(["bar0", "private", "bar2", "private", "bar4", "interrupt"])",
     kFirstMailbox,
     false,
     false,
     {"QORPXI map_hardware: desc 4 not interrupt and not enough elements (count = 6)\n"},
     {{0x8FFF000Fu, "map_hardware: desc 4 not interrupt\n"},
      {0xCFFF000Eu, "map_hardware: desc 4 not interrupt and not enough elements (count = 6)"}},
     false},
    {"desc_6_not_interrupt",
     R"(["bar0", "private", "bar2", "private", "bar4", "interrupt", "private"])",
     kFirstMailbox,
     false,
     false,
     {"QORPXI map_hardware: desc 6 not interrupt\n"},
     {{0xCFFF000Eu, "map_hardware: desc 6 not interrupt"}},
     false},
    {"desc_4_private_6_interrupt",
     R"(["bar0", "private", "bar2", "private", "private", "bar4", "interrupt"])",
     kFirstMailbox,
     true,
     false,
     {"QORPXI map_hardware: desc 4 not interrupt\n"},
     {{0x8FFF000Fu, "map_hardware: desc 4 not interrupt\n"}},
     false},
    {"desc_0_not_memory",
     R"(["private", "bar0", "bar2", "private", "interrupt"])",
     kFirstMailbox,
     false,
     false,
     {"QORPXI map_hardware: desc 0 not memory\n"},
     {{0xCFFF000Eu, "map_hardware: desc 0 not memory"}},
     false},
    {"desc_2_not_memory",
     R"(["bar0", "bar2", "private", "private", "interrupt"])",
     kFirstMailbox,
     false,
     false,
     {"QORPXI map_hardware: desc 2 not memory\n"},
     {{0xCFFF000Eu, "map_hardware: desc 2 not memory"}},
     false},
    {"no_mailbox", "", R"(, "mailbox": null)", false, false, {"QORPXI map_hardware: mbox is not mapped\n"}, {}, true},
};
INSTANTIATE_TEST_SUITE_P(All, StartVariants, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Power and removal ----

TEST_F(Qorpxi, SleepTurnsInterruptsOffAndWakeOnAgain) {
    boot();
    // The start-up reports are handled first: acknowledging a late interrupt turns them on again.
    ASSERT_TRUE(mailbox_quiet(1));
    ASSERT_TRUE(mailbox_quiet(2));
    // 4 is PowerSystemSleeping3 and 1, used for the wake, is PowerSystemWorking, as the texts
    // checked below confirm. 0 is success.
    ASSERT_EQ(pnp::set_system_power(4), 0);
    EXPECT_EQ(instrument(1)->state().interrupts_enabled, 0u);
    EXPECT_EQ(instrument(2)->state().interrupts_enabled, 0u);
    ASSERT_EQ(pnp::set_system_power(1), 0);
    EXPECT_EQ(instrument(1)->state().interrupts_enabled, 1u);
    EXPECT_EQ(instrument(2)->state().interrupts_enabled, 1u);
    size_t query = 0, set_sleep = 0, set_work = 0;
    for (auto& r : events()) {
        if (r.event_id != 0x4FFF0010u || r.strings.size() != 1) continue;
        const std::string& t = r.strings[0];
        // Only the start of each text is compared, because what follows "action " is not fixed by
        // this test. Slot 3 is the first instrument, so the second one's entries are not counted.
        if (t.rfind("Slot 3: QUERY_POWER, type SystemPowerState state PowerSystemSleeping3 action ", 0) == 0) ++query;
        if (t.rfind("Slot 3: SET_POWER, type SystemPowerState state PowerSystemSleeping3 action ", 0) == 0) ++set_sleep;
        if (t.rfind("Slot 3: SET_POWER, type SystemPowerState state PowerSystemWorking action ", 0) == 0) ++set_work;
    }
    EXPECT_EQ(query, 1u);
    EXPECT_EQ(set_sleep, 1u);
    EXPECT_EQ(set_work, 1u);
    // Still serving.
    HANDLE h = registers(1);
    uint32_t v;
    DWORD n;
    EXPECT_TRUE(ReadFile(h, &v, 4, &n, nullptr));
}

TEST_F(Qorpxi, HotRemovalTearsDownOneInstrumentOnly) {
    boot();
    HANDLE h = registers(1);
    QORPXI_MAPPING64 m;
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr));
    // The arguments are bus, device and function: 01:00.0 is the first instrument. It is removed
    // while h is open and still holds the mapping.
    ASSERT_EQ(pnp::remove_device(1, 0, 0), 0);
    // The open handle was cleaned up (its mapping released) before the removal.
    EXPECT_EQ(count_events(0x4FFF0010u, "QORPXI clean_registers: Unmapped registers BAR success"), 1u);
    EXPECT_EQ(registers(1), INVALID_HANDLE_VALUE);
    // Not one of the removed instrument's four interfaces may remain listed, not even as disabled.
    for (auto& i : pnp::interfaces()) EXPECT_EQ(i.instance_id.find("DEV_4120"), std::string::npos) << i.path;
    HANDLE other = registers(2);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    QORPXI_BUS_INFO info;
    EXPECT_TRUE(DeviceIoControl(other, IOCTL_QORPXI_GET_BUS_INFO, nullptr, 0, &info, sizeof(info), &n, nullptr));
    EXPECT_EQ(info.bus, 2u);
}

// Stopping an instrument wakes its worker to see the run flag cleared. Kernel time is slowed so that
// the worker's 5-second wait would last over eight minutes: the removal must not wait it out.
TEST_F(Qorpxi, RemovalWakesTheWorkerInsteadOfWaitingOutItsWait) {
    boot();
    // The start-up reports must be done first, so that the event sent below is what wakes the
    // worker after the clock has slowed.
    ASSERT_TRUE(mailbox_quiet());
    ::setenv("QORPXI_CLOCK_SCALE", "0.01", 1);  // read by every copy of the clock
    // An event makes the worker run once more and go back to a wait measured on the slow clock.
    instrument(1)->send_event({1, 0, 0, 0});
    ASSERT_TRUE(mailbox_quiet());
    // The removal runs on its own thread so that the test can put a limit on it; called directly,
    // a removal that waits would hold up the test as well.
    auto removal = std::async(std::launch::async, [] { return pnp::remove_device(1, 0, 0); });
    // At scale 0.01 a 5-second wait lasts 5 / 0.01 = 500 real seconds, so finishing within 30
    // shows that the worker was woken. The clock is sped up again before the result is asserted,
    // because the future's destructor waits for the thread and a late removal could then still end
    // soon.
    bool ended = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
    ASSERT_TRUE(ended) << "the removal waits for the worker's time-out";
    EXPECT_EQ(removal.get(), 0);
}

TEST_F(Qorpxi, UnloadWritesItsTexts) {
    boot();
    // Takes the first steps of stop() by hand, devices before driver, because stop() also deletes
    // the root and the logs with it. TearDown calls stop() afterwards, so remove_all and the
    // host's stop run twice and must allow that.
    pnp::remove_all();
    host_.stop();
    EXPECT_NE(debug_log().find("QORPXI QORPXI_Unload: message pool not initialized.  Not deleting\n"),
              std::string::npos);
    auto all = events();
    ASSERT_FALSE(all.empty());
    // The unload entry must be the very last one, the counterpart of the load entry 0x4FFF0001
    // that opens the log.
    EXPECT_EQ(all.back().event_id, 0x4FFF0002u);
}

}  // namespace
