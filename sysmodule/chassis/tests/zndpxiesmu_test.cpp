// ZNDPXIeSMu through its exports. Expected values are written out here from the driver's published
// data, not taken from the driver's own tables; output buffers are pre-filled with sentinels and
// followed by canaries.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <array>
#include <string>

#include "qorpxi/pxisa_eeprom.h"
#include "qorpxi/pxisa_sysmodule.h"

namespace {

const char* const kVendor = "QOR Instruments Corporation";
// No row expects this number as a real answer, so finding it after a call proves that the call did
// not write the variable.
constexpr int32_t kSentinel = int32_t(0xDEADBEEF);
constexpr uint8_t kCanary = 0xA5;

// The published image, byte by byte.
std::array<uint8_t, 256> expected_image() {
    // Starts all zero, so an offset not set below, such as 0x02 or 0x04, is expected to read 0.
    std::array<uint8_t, 256> im{};
    im[0] = 0x5A;
    im[1] = 0x31;
    im[3] = 0x04;
    // The 27 characters go in without a terminator; offset 0x20, just behind them, is 0 from the
    // initialisation.
    memcpy(&im[0x05], "QOR Instruments Corporation", 27);
    memcpy(&im[0x41], "LQV05", 5);
    memcpy(&im[0x69], "Axxxxxx", 7);
    im[0x77] = 0x04;
    im[0x78] = 0x04;
    // The checksum is stored low byte first: 0x30 and 0x7E stand for 0x7E30. Any change to another
    // byte of this image changes the sum and so needs new values here.
    im[0x79] = 0x30;
    im[0x7A] = 0x7E;
    const uint8_t tail[] = {0x00, 0x01, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x03, 0x02, 0x02,
                            0x02, 0x03, 0x02, 0x03, 0x03, 0x03, 0x02, 0x04, 0x04, 0x03, 0x02};
    // The 22 bytes fill 0x7B to 0x90, since 0x7B + 22 = 0x91, which is exactly where the 0xFF fill
    // starts.
    memcpy(&im[0x7B], tail, sizeof(tail));
    memset(&im[0x91], 0xFF, 256 - 0x91);
    return im;
}

// A text buffer of 100 bytes filled with 'S' and followed by canaries.
struct TextBuffer {
    // Both members are byte arrays, so the canary lies directly behind the text without padding
    // and a write past index 99 lands in it.
    char text[PXISA_SM_NAME_MAX];
    uint8_t canary[16];
    TextBuffer() {
        memset(text, 'S', sizeof(text));
        memset(canary, kCanary, sizeof(canary));
    }
    // Compares every byte rather than the start only, so even a lone terminator written into the
    // buffer counts as a change.
    bool untouched() const {
        for (char c : text)
            if (c != 'S') return false;
        return canaries();
    }
    bool canaries() const {
        for (uint8_t c : canary)
            if (c != kCanary) return false;
        return true;
    }
};

// The near misses (a trailing space, other case, one character less, a suffix) pin an exact
// comparison. A refusal must also store 0 in the count, not leave it alone.
TEST(ZNDPXIeSMu, GetCountServesOnlyTheExactVendorAndModel) {
    struct Row {
        const char* vendor;
        const char* model;
        int32_t status;
        int32_t count;
    } rows[] = {
        {kVendor, "LQV05", SM_SUCCESS, 1},
        {kVendor, "LQV05 ", SM_ERROR_OPERATION, 0},
        {kVendor, "lqv05", SM_ERROR_OPERATION, 0},
        {kVendor, "LQV0", SM_ERROR_OPERATION, 0},
        {kVendor, "LQV05_1", SM_ERROR_OPERATION, 0},
        {kVendor, "KQE-8426", SM_ERROR_OPERATION, 0},
        {"QOR Instruments Corporation ", "LQV05", SM_ERROR_OPERATION, 0},
        {"qor instruments corporation", "LQV05", SM_ERROR_OPERATION, 0},
        {"", "", SM_ERROR_OPERATION, 0},
        {nullptr, "LQV05", SM_ERROR_OPERATION, 0},
        {kVendor, nullptr, SM_ERROR_OPERATION, 0},
    };
    for (const auto& r : rows) {
        // Set afresh for each row, so a 0 left by the row before cannot pass for one written by
        // this call.
        int32_t count = kSentinel;
        EXPECT_EQ(PXISA_SystemModule_GetCount(r.vendor, r.model, &count), r.status) << (r.model ? r.model : "null");
        EXPECT_EQ(count, r.count) << (r.model ? r.model : "null");
    }
    // With vendor and model both right, the missing count pointer alone must cause the failure.
    EXPECT_EQ(PXISA_SystemModule_GetCount(kVendor, "LQV05", nullptr), SM_ERROR_OPERATION);
}

// Three outcomes are told apart: a wrong vendor or model is an error, a wrong index is a success
// with the name left as it was, and index 1 delivers the name. The address text is expected in all
// of them, even in the refused calls.
TEST(ZNDPXIeSMu, GetNameWritesTheAddressFirstAndTheNameForIndexOne) {
    struct Row {
        const char* vendor;
        const char* model;
        int32_t index;
        int32_t status;
        const char* name;  // null: left as it was
    } rows[] = {
        {kVendor, "LQV05", 1, SM_SUCCESS, "LQV05"},
        {kVendor, "LQV05", 2, SM_SUCCESS, nullptr},
        {kVendor, "LQV05", 0, SM_SUCCESS, nullptr},
        {kVendor, "LQV05", -1, SM_SUCCESS, nullptr},
        {"Other Vendor", "LQV05", 1, SM_ERROR_OPERATION, nullptr},
        {kVendor, "LQV05 ", 1, SM_ERROR_OPERATION, nullptr},
        {kVendor, nullptr, 1, SM_ERROR_OPERATION, nullptr},
    };
    for (const auto& r : rows) {
        TextBuffer name, address;
        EXPECT_EQ(PXISA_SystemModule_GetName(r.vendor, r.model, r.index, name.text, address.text), r.status) << r.index;
        EXPECT_STREQ(address.text, "SMBus1");
        // "SMBus1" takes indexes 0 to 5 and its terminator index 6, so index 7 is the first byte
        // that must keep its fill.
        EXPECT_EQ(address.text[7], 'S') << "nothing past the terminator";
        EXPECT_TRUE(address.canaries());
        if (r.name) {
            EXPECT_STREQ(name.text, r.name);
            // "LQV05" is one character shorter, so its terminator is at index 5 and the fill must
            // resume at index 6.
            EXPECT_EQ(name.text[6], 'S');
            EXPECT_TRUE(name.canaries());
        } else {
            EXPECT_TRUE(name.untouched()) << r.index;
        }
    }
    TextBuffer address;
    // The two pointers are not treated alike: a null name fails the call, though the address is
    // still delivered, while a null address is simply passed over and the call succeeds.
    EXPECT_EQ(PXISA_SystemModule_GetName(kVendor, "LQV05", 1, nullptr, address.text), SM_ERROR_OPERATION);
    EXPECT_STREQ(address.text, "SMBus1");
    TextBuffer name;
    EXPECT_EQ(PXISA_SystemModule_GetName(kVendor, "LQV05", 1, name.text, nullptr), SM_SUCCESS);
    EXPECT_STREQ(name.text, "LQV05");
}

// Every field number gives success for the right module name, so the status does not tell a known
// field from an unknown one; only the untouched variable does. The rows include the neighbours of
// both runs of known fields: 1 and 6, 99 and 109.
TEST(ZNDPXIeSMu, GetInformationAnswersTheFieldTable) {
    struct Row {
        int32_t field;
        int32_t value;  // kSentinel: nothing written
    } rows[] = {
        {0, kSentinel},  {1, kSentinel}, {2, 4},   {3, 4},           {4, 4},          {5, 4},   {6, kSentinel},
        {99, kSentinel}, {100, 4},       {101, 1}, {102, 4},         {103, 2},        {104, 3}, {105, 3},
        {106, 28},       {107, 3},       {108, 3}, {109, kSentinel}, {-1, kSentinel},
    };
    for (const auto& r : rows) {
        int32_t value = kSentinel;
        // The address text matches nothing real, and a null one follows below: this call is
        // expected to go by the module name alone.
        EXPECT_EQ(PXISA_SystemModule_GetInformation("LQV05", "anything", r.field, &value), SM_SUCCESS) << r.field;
        EXPECT_EQ(value, r.value) << r.field;
    }
    int32_t value = kSentinel;
    EXPECT_EQ(PXISA_SystemModule_GetInformation("LQV05", nullptr, 100, &value), SM_SUCCESS);
    EXPECT_EQ(value, 4);
    // The cast gives all list elements the type const char*; a bare nullptr has a type of its own
    // and the list's element type could not be deduced.
    for (const char* name : {"LQV05 ", "lqv05", "LQV05_1", "", static_cast<const char*>(nullptr)}) {
        // The variable still holds 4 from the successful call, which would make the check for an
        // untouched value fail without this reset.
        value = kSentinel;
        EXPECT_EQ(PXISA_SystemModule_GetInformation(name, "SMBus1", 100, &value), SM_ERROR_OPERATION);
        EXPECT_EQ(value, kSentinel);
    }
    EXPECT_EQ(PXISA_SystemModule_GetInformation("LQV05", "SMBus1", 100, nullptr), SM_ERROR_OPERATION);
}

TEST(ZNDPXIeSMu, ChassisEepromIsThePublishedImageAndPassesTheChecksumRule) {
    struct {
        uint8_t image[256];
        uint8_t canary[16];
    } buf;
    // 0x77 occurs nowhere in the expected image, so an offset the driver skipped cannot match by
    // chance.
    memset(buf.image, 0x77, sizeof(buf.image));
    memset(buf.canary, kCanary, sizeof(buf.canary));
    // Stops the test on failure, because the byte comparisons below would then only repeat the
    // same news 256 times over.
    ASSERT_EQ(PXISA_SystemModule_GetChassisEEPROM("LQV05", "ignored", buf.image), SM_SUCCESS);
    const auto want = expected_image();
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(buf.image[i], want[i]) << "offset " << i;
    EXPECT_TRUE(qor::sysmodule::eeprom_valid(buf.image));
    // The number ties the computed sum to the stored bytes 0x30 and 0x7E, so this would catch a
    // change of the sum rule that the validity check alone might accept.
    EXPECT_EQ(qor::sysmodule::eeprom_sum(buf.image), 0x7E30);
    for (uint8_t c : buf.canary) EXPECT_EQ(c, kCanary);
}

// Unlike a refused information or SMBus request, this one does write to the caller's buffer: zeros
// below 0x90, 0xFF above it, and 0x90 itself skipped. The 0x77 fill makes that single gap visible.
TEST(ZNDPXIeSMu, RefusedEepromRequestLeavesTheFillPatternAndByte0x90) {
    for (const char* name : {"LQV05 ", "KQE-8426_1", "", static_cast<const char*>(nullptr)}) {
        struct {
            uint8_t image[256];
            uint8_t canary[16];
        } buf;
        memset(buf.image, 0x77, sizeof(buf.image));
        memset(buf.canary, kCanary, sizeof(buf.canary));
        EXPECT_EQ(PXISA_SystemModule_GetChassisEEPROM(name, "SMBus1", buf.image), SM_ERROR_OPERATION);
        for (size_t i = 0; i < 0x90; ++i) EXPECT_EQ(buf.image[i], 0x00) << i;
        EXPECT_EQ(buf.image[0x90], 0x77);
        for (size_t i = 0x91; i < 256; ++i) EXPECT_EQ(buf.image[i], 0xFF) << i;
        for (uint8_t c : buf.canary) EXPECT_EQ(c, kCanary);
    }
    EXPECT_EQ(PXISA_SystemModule_GetChassisEEPROM("LQV05", "SMBus1", nullptr), SM_ERROR_OPERATION);
}

// 40 bytes leave 8 spare behind the largest block of 32, so a read that is slightly too long shows
// in written() and a much longer one in the canaries.
struct ReadBuffer {
    uint8_t data[40];
    uint8_t canary[16];
    ReadBuffer() {
        memset(data, 0x77, sizeof(data));
        memset(canary, kCanary, sizeof(canary));
    }
    // Gives the index of the last changed byte plus one, so a changed word gives 2 and an
    // untouched buffer 0. It relies on the image holding no 0x77, as such a byte at the end of a
    // read would not be counted.
    size_t written() const {
        size_t n = 0;
        for (size_t i = 0; i < sizeof(data); ++i)
            if (data[i] != 0x77) n = i + 1;
        return n;
    }
    bool canaries() const {
        for (uint8_t c : canary)
            if (c != kCanary) return false;
        return true;
    }
};

// The address argument selects the image offset here. The command, PEC and write arguments are
// filled in for every row to show that they do not influence a read.
TEST(ZNDPXIeSMu, SMBusReadsServeTheImageByOffset) {
    const auto image = expected_image();
    // A block read is cut at the end of the image: min(32, 256 - offset) gives 32 at 224, 16 at
    // 0xF0 and 1 at 255. A word is never cut, so 254 works and 255 is refused. INT32_MAX guards
    // the bounds check against overflow in offset plus length. Only block reads report a count.
    struct Row {
        const char* what;
        int32_t protocol;
        int32_t offset;
        int32_t status;
        int32_t bytes;  // copied from the image at the offset
        int32_t count;  // read count afterwards
    } rows[] = {
        {"byte", SMBUS_READ_BYTE, 0x41, SM_SUCCESS, 1, kSentinel},
        {"byte at 255", SMBUS_READ_BYTE, 255, SM_SUCCESS, 1, kSentinel},
        {"word: checksum", SMBUS_READ_WORD, 0x79, SM_SUCCESS, 2, kSentinel},
        {"word at 254", SMBUS_READ_WORD, 254, SM_SUCCESS, 2, kSentinel},
        {"block: model", SMBUS_BLOCK_READ, 0x41, SM_SUCCESS, 32, 32},
        {"block at 0", SMBUS_BLOCK_READ, 0, SM_SUCCESS, 32, 32},
        {"block at 224", SMBUS_BLOCK_READ, 224, SM_SUCCESS, 32, 32},
        {"block: tail", SMBUS_BLOCK_READ, 0xF0, SM_SUCCESS, 16, 16},
        {"block at 255", SMBUS_BLOCK_READ, 255, SM_SUCCESS, 1, 1},
        {"word at 255", SMBUS_READ_WORD, 255, SM_ERROR_OPERATION, 0, kSentinel},
        {"byte at 256", SMBUS_READ_BYTE, 256, SM_ERROR_OPERATION, 0, kSentinel},
        {"block at 256", SMBUS_BLOCK_READ, 256, SM_ERROR_OPERATION, 0, kSentinel},
        {"block at 1000", SMBUS_BLOCK_READ, 1000, SM_ERROR_OPERATION, 0, kSentinel},
        {"block far out", SMBUS_BLOCK_READ, INT32_MAX, SM_ERROR_OPERATION, 0, kSentinel},
        {"byte below", SMBUS_READ_BYTE, -1, SM_ERROR_OPERATION, 0, kSentinel},
        {"word below", SMBUS_READ_WORD, INT32_MIN, SM_ERROR_OPERATION, 0, kSentinel},
        {"write word ignored", SMBUS_WRITE_WORD, 0x10, SM_SUCCESS, 0, kSentinel},
        {"quick ignored", SMBUS_QUICK_COMMAND, 0, SM_SUCCESS, 0, kSentinel},
        {"block write ignored", SMBUS_BLOCK_WRITE, 0, SM_SUCCESS, 0, kSentinel},
        {"receive byte: nothing", SMBUS_RECEIVE_BYTE, 0, SM_SUCCESS, 0, kSentinel},
        {"process call: nothing", SMBUS_PROCESS_CALL, 0, SM_SUCCESS, 0, kSentinel},
        {"protocol 10: nothing", 10, 0, SM_SUCCESS, 0, kSentinel},
    };
    const uint8_t wr[2] = {0x12, 0x34};
    for (const auto& r : rows) {
        ReadBuffer rd;
        int32_t count = kSentinel;
        EXPECT_EQ(
            PXISA_SystemModule_SMBusOperation("LQV05", "SMBus1", r.protocol, r.offset, 0x1C, 1, 2, wr, &count, rd.data),
            r.status)
            << r.what;
        EXPECT_EQ(count, r.count) << r.what;
        EXPECT_EQ(rd.written(), size_t(r.bytes)) << r.what;
        // A row with a negative or too large offset has 0 bytes, so the loop does not run and the
        // image is never indexed with it.
        for (int32_t i = 0; i < r.bytes; ++i) EXPECT_EQ(rd.data[i], image[size_t(r.offset + i)]) << r.what;
        EXPECT_TRUE(rd.canaries()) << r.what;
    }
    // The published examples, spelled out.
    ReadBuffer rd;
    int32_t count = 0;
    ASSERT_EQ(
        PXISA_SystemModule_SMBusOperation("LQV05", "SMBus1", SMBUS_BLOCK_READ, 0x41, 0, 0, 0, nullptr, &count, rd.data),
        SM_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rd.data), 5), "LQV05");
    ASSERT_EQ(
        PXISA_SystemModule_SMBusOperation("LQV05", "SMBus1", SMBUS_READ_WORD, 0x79, 0, 0, 0, nullptr, &count, rd.data),
        SM_SUCCESS);
    EXPECT_EQ(rd.data[0], 0x30);
    EXPECT_EQ(rd.data[1], 0x7E);
}

// Here the address text must match exactly as well, in contrast to the information and EEPROM
// calls. A refusal leaves both the count and the read buffer alone.
TEST(ZNDPXIeSMu, SMBusRefusesOtherModulesAndMissingBuffers) {
    struct Row {
        const char* name;
        const char* address;
    } rows[] = {
        {"LQV05", "SMBus2"},      {"LQV05", "smbus1"}, {"LQV05", "SMBus1 "}, {"LQV05 ", "SMBus1"},
        {"KQE-8426_1", "SMBus1"}, {nullptr, "SMBus1"}, {"LQV05", nullptr},
    };
    for (const auto& r : rows) {
        ReadBuffer rd;
        int32_t count = kSentinel;
        EXPECT_EQ(PXISA_SystemModule_SMBusOperation(r.name, r.address, SMBUS_BLOCK_READ, 0, 0, 0, 0, nullptr, &count,
                                                    rd.data),
                  SM_ERROR_OPERATION);
        EXPECT_EQ(count, kSentinel);
        EXPECT_EQ(rd.written(), 0u);
    }
    // The data buffer is required for a read, but the count pointer is optional, as the block read
    // below shows.
    int32_t count = kSentinel;
    EXPECT_EQ(
        PXISA_SystemModule_SMBusOperation("LQV05", "SMBus1", SMBUS_READ_WORD, 0, 0, 0, 0, nullptr, &count, nullptr),
        SM_ERROR_OPERATION);
    // A block read without a read-count variable still reads.
    ReadBuffer rd;
    EXPECT_EQ(PXISA_SystemModule_SMBusOperation("LQV05", "SMBus1", SMBUS_BLOCK_READ, 0xF0, 0, 0, 0, nullptr, nullptr,
                                                rd.data),
              SM_SUCCESS);
    // 0xF0 is 240, which leaves 256 - 240 = 16 bytes to deliver.
    EXPECT_EQ(rd.written(), 16u);
}

}  // namespace
