// The controller driver's platform-free rules, case by case: the checksum rule's edge images, the
// vendor, model and controller tests, ErrorMapping, the transaction marshalling both ways and the
// link information fields.
#include "smdu_core.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qorpxi/pxisa_eeprom.h"
#include "qorpxi/pxisa_sysmodule.h"

namespace qor::smdu {
namespace {

// The replies copied below hold the values 1 to 32, so a byte that still reads 0xA5 was not
// written.
constexpr uint8_t kCanary = 0xA5;

// The rows pin the rule down from both sides. The 254 bytes other than 0x79 and 0x7A are summed,
// and the sum must equal the stored value, low byte at 0x79 and high byte at 0x7A. A sum of zero
// is refused even when the stored value is zero too, so a blank image does not pass.
TEST(SmduChecksum, EdgeImages) {
    struct Row {
        const char* what;
        void (*fill)(uint8_t*);
        bool valid;
    } rows[] = {
        {"all zero", [](uint8_t*) {}, false},
        {"only the checksum bytes set",
         [](uint8_t* im) {
             // The stored value reads 0x0201 while the other bytes sum to 0. This also shows that
             // the checksum bytes are not part of their own sum.
             im[0x79] = 0x01;
             im[0x7A] = 0x02;
         },
         false},
        {"one byte and its checksum",
         [](uint8_t* im) {
             im[0x10] = 0x01;
             im[0x79] = 0x01;
         },
         true},
        {"one byte just after the checksum",
         [](uint8_t* im) {
             // Offset 0x7B lies behind the checksum and still counts, so the sum must run to the
             // end of the image and not stop at 0x79.
             im[0x7B] = 0x01;
             im[0x79] = 0x01;
         },
         true},
        {"one byte, checksum zero", [](uint8_t* im) { im[0xFF] = 0x01; }, false},
        {"checksum bytes swapped",
         [](uint8_t* im) {
             // The sum is 1, but with the 1 in the high byte the stored value reads 0x0100, which
             // is 256.
             im[0x00] = 0x01;
             im[0x7A] = 0x01;
         },
         false},
        {"all 0xFF: the sum wraps at 65536",
         [](uint8_t* im) {
             // The memset also covers the two checksum bytes, so they have to be set after it.
             memset(im, 0xFF, 256);
             im[0x79] = 0x02;  // 254 * 255 = 0xFD02
             im[0x7A] = 0xFD;
         },
         true},
    };
    for (const auto& r : rows) {
        // Declared inside the loop so that each fill starts from zeros and sets only the bytes its
        // row is about.
        uint8_t image[256] = {};
        r.fill(image);
        EXPECT_EQ(qor::sysmodule::eeprom_valid(image), r.valid) << r.what;
    }
}

// The vendor must match as a whole, so one trailing space or another case fails. The model needs
// only its first 8 characters to match, which lets module names such as "KQE-8426_1" through. Null
// is a valid argument to both and simply does not match.
TEST(SmduChecks, VendorAndModel) {
    EXPECT_TRUE(vendor_supported("QOR Instruments Corporation"));
    // The cast gives the null the same type as the other elements, since a bare nullptr would keep
    // the list's element type from being deduced.
    for (const char* v : {"QOR Instruments Corporation ", "qor instruments corporation", "QOR Instruments", "",
                          static_cast<const char*>(nullptr)})
        EXPECT_FALSE(vendor_supported(v)) << (v ? v : "null");
    struct Row {
        const char* model;
        int number;
    } rows[] = {
        {"KQE-8426", 0}, {"KQE-8426_1", 0}, {"KQE-8426_2", 0}, {"KQE-8426X", 0}, {"kqe-8426_1", -1},
        {"KQE-842", -1}, {"KQE 8426", -1},  {"", -1},          {nullptr, -1},    {" KQE-8426", -1},
    };
    for (const auto& r : rows) EXPECT_EQ(model_number(r.model), r.number) << (r.model ? r.model : "null");
}

// Only the first K of the upper-cased name is tried. In "QOR KQE-8426" it is at index 4 and the
// model text follows. In "XK-1 KQE-8426" it is at index 1, where "K-1 KQE-" does not match, and
// the later occurrence is not looked at. The name is left in upper case whatever the result, so a
// caller that needs the original must keep a copy.
TEST(SmduChecks, ControllerTestOnTheProductName) {
    struct Row {
        const char* product;
        bool controller;
        const char* upper;
    } rows[] = {
        {"KQE-8426 Controller", true, "KQE-8426 CONTROLLER"},
        {"kqe-8426 embedded controller", true, "KQE-8426 EMBEDDED CONTROLLER"},
        {"QOR KQE-8426", true, "QOR KQE-8426"},
        {"XK-1 KQE-8426", false, "XK-1 KQE-8426"},
        {"PXI Host PC", false, "PXI HOST PC"},
        {"KQE-842", false, "KQE-842"},
        {"", false, ""},
    };
    for (const auto& r : rows) {
        char text[128];
        // The bytes behind the terminator are letters rather than zeros, so a scan that ran past
        // the end of the name would not be stopped by a second terminator.
        memset(text, 'Z', sizeof(text));
        strcpy(text, r.product);
        EXPECT_EQ(product_is_controller(text, sizeof(text)), r.controller) << r.product;
        EXPECT_STREQ(text, r.upper);
    }
    // Eight K's without a terminator: the size argument alone has to end the scan. The first K is
    // at index 0 and is followed by another K instead of Q, so the answer is false.
    char unterminated[8];
    memset(unterminated, 'K', sizeof(unterminated));
    EXPECT_FALSE(product_is_controller(unterminated, sizeof(unterminated)));
}

// The comparison ignores case but not length: a text one character shorter or longer differs. Null
// equals nothing, not even the empty string.
TEST(SmduChecks, AddressInfoLookupIgnoresCase) {
    EXPECT_TRUE(same_text_nocase("QORSMBUS::0::31::3::0", "qorsmbus::0::31::3::0"));
    EXPECT_FALSE(same_text_nocase("QORSMBUS::0::31::3::0", "QORSMBUS::0::31::3::"));
    EXPECT_FALSE(same_text_nocase("QORSMBUS::0::31::3::0", "QORSMBUS::0::31::3::00"));
    EXPECT_FALSE(same_text_nocase(nullptr, ""));
    char text[kTextSize];
    format_address_info(text, sizeof(text), 0, 31, 3, 0);
    EXPECT_STREQ(text, "QORSMBUS::0::31::3::0");
}

// The table holds five errors. Everything else, including 0 and the largest 32-bit value, becomes
// SM_ERROR_INTERNAL with mapped set to false, so a caller can tell an unknown error from a known
// one.
TEST(SmduErrorMapping, EveryRow) {
    struct Row {
        uint32_t error;
        int32_t status;
        bool mapped;
    } rows[] = {
        {31, SM_ERROR_TRANSACTION_FAILED, true}, {87, SM_ERROR_INVALID_PARAMETER, true},
        {121, SM_ERROR_TIMEOUT, true},           {170, SM_ERROR_BUSY, true},
        {1117, SM_ERROR_DEVICE, true},           {0, SM_ERROR_INTERNAL, false},
        {5, SM_ERROR_INTERNAL, false},           {1, SM_ERROR_INTERNAL, false},
        {0xFFFFFFFFu, SM_ERROR_INTERNAL, false},
    };
    for (const auto& r : rows) {
        // Preset to the opposite of the expected value, so the check fails if error_status leaves
        // the flag unwritten.
        bool mapped = !r.mapped;
        EXPECT_EQ(error_status(r.error, &mapped), r.status) << r.error;
        EXPECT_EQ(mapped, r.mapped) << r.error;
    }
}

// The address goes in as 0xB1, with bit 0 set, to show which protocols clear that bit. Send byte
// and write byte send 0xB1 & 0xFE = 0xB0, the others pass 0xB1 on unchanged. The count is 2 for
// the word protocols and the process call, the caller's own for a block write and 1 for the rest,
// even for a quick command that carries no data.
TEST(SmduMarshalling, RequestsByProtocol) {
    // Longer than the 32-byte limit, so the block write of 33 has real memory behind it and is
    // refused for its length alone.
    const uint8_t wr[40] = {0x11, 0x22, 0x33, 0x44, 0x55};
    struct Row {
        const char* what;
        int32_t protocol;
        int32_t wrCount;
        bool wrGiven;
        bool rdGiven;
        int32_t status;
        uint32_t address;  // as sent (from 0xB1)
        uint32_t count;
        int data;  // bytes of wr copied
    } rows[] = {
        {"quick", 0, 0, false, false, SM_SUCCESS, 0xB1, 1, 0},
        {"send byte", 1, 1, true, false, SM_SUCCESS, 0xB0, 1, 1},
        {"send byte without data", 1, 1, false, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"receive byte", 2, 0, false, true, SM_SUCCESS, 0xB1, 1, 0},
        {"receive byte without buffer", 2, 0, false, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"write byte", 3, 1, true, false, SM_SUCCESS, 0xB0, 1, 1},
        {"write byte without data", 3, 1, false, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"read byte", 4, 0, false, true, SM_SUCCESS, 0xB1, 1, 0},
        {"read byte without buffer", 4, 0, false, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"write word", 5, 2, true, false, SM_SUCCESS, 0xB1, 2, 2},
        {"write word, one byte", 5, 1, true, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"write word without data", 5, 2, false, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"read word", 6, 0, false, true, SM_SUCCESS, 0xB1, 2, 0},
        {"read word without buffer", 6, 0, false, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"process call", 7, 2, true, true, SM_SUCCESS, 0xB1, 2, 2},
        {"process call without buffer", 7, 2, true, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"process call, one byte", 7, 1, true, true, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"block write of 5", 8, 5, true, false, SM_SUCCESS, 0xB1, 5, 5},
        {"block write of 0", 8, 0, true, false, SM_SUCCESS, 0xB1, 0, 0},
        {"block write of 32", 8, 32, true, false, SM_SUCCESS, 0xB1, 32, 32},
        {"block write of 33", 8, 33, true, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"block write of -1", 8, -1, true, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"block write without data", 8, 4, false, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"block read", 9, 0, false, true, SM_SUCCESS, 0xB1, 1, 0},
        {"block read without buffer", 9, 0, false, false, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"protocol 10", 10, 0, true, true, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
        {"protocol -1", -1, 0, true, true, SM_ERROR_INVALID_PARAMETER, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SMBHOST_REQUEST block;
        // The block starts out dirty, so the checks below pass only if build_request zeroes it
        // itself. Stale bytes would otherwise go to the host driver.
        memset(&block, 0xEE, sizeof(block));
        const int32_t st =
            build_request(r.protocol, 0xB1, 0x1C, 1, r.wrCount, r.wrGiven ? wr : nullptr, r.rdGiven, block);
        ASSERT_EQ(st, r.status) << r.what;
        // For a refused request only the status is checked, so callers must not count on what the
        // block then holds.
        if (st != SM_SUCCESS) continue;
        EXPECT_EQ(block.protocol, uint32_t(r.protocol)) << r.what;
        EXPECT_EQ(block.address, r.address) << r.what;
        EXPECT_EQ(block.command, 0x1Cu) << r.what;
        EXPECT_EQ(block.pec, 1u) << r.what;
        EXPECT_EQ(block.count, r.count) << r.what;
        // The whole data area is compared, not just the bytes sent. For a write word that is 0x11,
        // 0x22 and then 254 zeros.
        for (int i = 0; i < 256; ++i) EXPECT_EQ(block.data[i], i < r.data ? wr[i] : 0) << r.what << " byte " << i;
    }
}

// How many bytes are stored depends on the protocol first. The quick command stores one byte
// although its count is 0, the pure writes store none, and a block read stores as many as the
// count says, up to 32.
TEST(SmduMarshalling, RepliesByProtocol) {
    struct Row {
        int32_t protocol;
        uint32_t count;
        int copied;
    } rows[] = {
        {0, 0, 1}, {1, 0, 0}, {2, 1, 1}, {3, 0, 0},   {4, 1, 1}, {5, 0, 0},   {6, 2, 2},
        {7, 2, 2}, {8, 0, 0}, {9, 7, 7}, {9, 32, 32}, {9, 0, 0}, {9, 40, 32},  // a driver that reports too much never
                                                                               // overruns the caller's 32 bytes
    };
    for (const auto& r : rows) {
        SMBHOST_REQUEST block;
        for (int i = 0; i < 256; ++i) block.data[i] = uint8_t(i + 1);
        block.count = r.count;
        // The canary directly follows the 32 data bytes, without padding, so the row with count 40
        // would show its 8 surplus bytes there.
        struct {
            uint8_t data[32];
            uint8_t canary[16];
        } rd;
        memset(&rd, kCanary, sizeof(rd));
        int32_t count = -99;
        copy_reply(r.protocol, block, &count, rd.data);
        // The count is passed on as the driver gave it: 40 is reported although only 32 bytes are
        // stored. A caller that loops over the count has to limit it to its own buffer.
        EXPECT_EQ(count, int32_t(r.count)) << r.protocol;
        for (int i = 0; i < 32; ++i) EXPECT_EQ(rd.data[i], i < r.copied ? uint8_t(i + 1) : kCanary) << r.protocol;
        for (uint8_t c : rd.canary) EXPECT_EQ(c, kCanary);
    }
    // No read-count variable: nothing written through it, the bytes still stored.
    SMBHOST_REQUEST block = {};
    block.count = 2;
    // The bytes are stored in the order the block has them, 0x34 before 0x12. Joining them into a
    // word is left to the caller.
    block.data[0] = 0x34;
    block.data[1] = 0x12;
    uint8_t rd[2] = {};
    copy_reply(SMBUS_READ_WORD, block, nullptr, rd);
    EXPECT_EQ(rd[0], 0x34);
    EXPECT_EQ(rd[1], 0x12);
    int32_t count = -99;
    // With a buffer the quick command would store one byte. Without one that store is skipped, and
    // the count of 2 still arrives.
    copy_reply(SMBUS_QUICK_COMMAND, block, &count, nullptr);
    EXPECT_EQ(count, 2);
}

TEST(SmduLinkFields, ConstantsAndTable) {
    for (int32_t f = 0; f <= 5; ++f) {
        EXPECT_TRUE(field_is_constant(f));
        EXPECT_FALSE(field_needs_links(f));
        EXPECT_EQ(constant_field(f), f <= 1 ? 8 : 4) << f;
    }
    // The values just outside the two ranges, 0 to 5 and 100 to 108, plus one far away. An unknown
    // field belongs to neither group and has no log text.
    for (int32_t f : {-1, 6, 99, 109, 1000}) {
        EXPECT_FALSE(field_is_constant(f)) << f;
        EXPECT_FALSE(field_needs_links(f)) << f;
        EXPECT_EQ(field_line_format(f), nullptr) << f;
    }
    // Link i gets 10 + i and 20 + i, so a mixed-up link or column shows in the value. Entries from
    // n on stay zero, and the rows below rely on that.
    auto table = [](uint32_t n) {
        SMBHOST_LINK_TABLE t = {};
        for (uint32_t i = 0; i < n; ++i) t.entries[i] = {uint16_t(10 + i), uint16_t(20 + i), 4, 4};
        t.count = n;
        return t;
    };
    // Field 100 is the link count, 101 to 104 give the first number of links 1 to 4, and 105 to
    // 108 the second. Absence shows differently by link: with one link, field 102 reads 0 from the
    // zeroed entry, while 103 and 104 give -1. Only the third and fourth links have the -1 answer.
    struct Row {
        uint32_t n;
        int32_t want[9];  // fields 100 to 108
    } rows[] = {
        {1, {1, 10, 0, -1, -1, 20, 0, -1, -1}},
        {3, {3, 10, 11, 12, -1, 20, 21, 22, -1}},
        {4, {4, 10, 11, 12, 13, 20, 21, 22, 23}},
        {0, {0, 0, 0, -1, -1, 0, 0, -1, -1}},
    };
    for (const auto& r : rows) {
        const SMBHOST_LINK_TABLE t = table(r.n);
        for (int32_t f = 100; f <= 108; ++f) {
            EXPECT_TRUE(field_needs_links(f));
            EXPECT_EQ(link_field(f, t), r.want[f - 100]) << "n=" << r.n << " field " << f;
            EXPECT_NE(field_line_format(f), nullptr);
        }
    }
    // The texts are compared to the character, with their leading blanks and the final dot that
    // only some have. They are printf formats taking one int.
    EXPECT_STREQ(field_line_format(105), " Link1BusParentBridgeSubordinateBusNumber = [%d]");
    EXPECT_STREQ(field_line_format(0), "  MaxLink1WidthIn2LinkMode = [%d].");
}

}  // namespace
}  // namespace qor::smdu
