// The plug-in's checks without a driver: identifiers, and the order in which map and block
// transfers are refused, at the edges of the window and where arithmetic could wrap.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin_rules.h"

namespace qor::visa_plugin {
namespace {

// The accepted extremes follow from the size: 0x10000 bytes hold 0x4000 four-byte registers, the
// last at 0xFFFC.
const Window k64K{true, 0x10000, 0xD0020000};
// An absent window makes even space 4 invalid in both tables below.
const Window kNone{};

TEST(PluginRules, IdentifierOfBus5) {
    DeviceRecord r;
    r.part[1] = 5;
    // Part 1 fills the upper 32 bits, so 5 becomes 5 << 32; the untouched parts add nothing.
    EXPECT_EQ(identifier(r), 0x0000000500000000ull);
    EXPECT_TRUE(matches(r, 0, 5, 0, 0));
    // The same value in another position must not match.
    EXPECT_FALSE(matches(r, 5, 0, 0, 0));
    EXPECT_FALSE(matches(r, 0, 0x10005, 0, 0));  // compared as 32-bit, not truncated
}

// A refused row often breaks later rules too, so its status pins the order: space, offset, size,
// then an existing mapping. Offset 2 with size 3 while mapped, for example, must report the
// offset.
TEST(PluginRules, MapChecksInOrder) {
    struct Case {
        uint32_t space;
        Window w;
        uint64_t offset, size;
        bool mapped;
        ViStatus want;
    } cases[] = {
        {4, k64K, 0, 0x10000, false, VI_SUCCESS},
        {4, k64K, 0x100, 0x100, false, VI_SUCCESS},
        {4, k64K, 0x10000, 0, false, VI_SUCCESS},
        {2, k64K, 3, 3, true, VI_ERROR_INV_SPACE},
        {4, kNone, 0, 4, false, VI_ERROR_INV_SPACE},
        {4, k64K, 2, 3, true, VI_ERROR_INV_OFFSET},
        {4, k64K, 0x10004, 0, false, VI_ERROR_INV_OFFSET},
        {4, k64K, 0, 6, true, VI_ERROR_INV_SIZE},
        {4, k64K, 4, 0x10000, false, VI_ERROR_INV_SIZE},
        {4, k64K, 8, 0xFFFFFFFFFFFFFFF8ull, false, VI_ERROR_INV_SIZE},  // offset + size wraps to 0
        {4, k64K, 0, 4, true, VI_ERROR_WINDOW_MAPPED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_map(c.space, c.w, c.offset, c.size, c.mapped), c.want) << c.offset << " " << c.size;
}

// The rows fix the order flags, space, width, offset range, alignment, length. Offset 0x10002 is
// both outside and unaligned and must report the range; offset 6 with a huge count must report
// alignment.
TEST(PluginRules, BlockChecksInOrder) {
    struct Case {
        uint32_t flags, space;
        Window w;
        uint64_t offset;
        uint32_t width;
        // Zero keeps the transfer on one register, while 1 walks through the window and makes the
        // count matter.
        uint16_t increment;
        // With increment 1, offset + 4 x count may equal the window size: 0xFFFC with 1 ends
        // exactly at 0x10000, and 2 is refused.
        uint64_t count;
        ViStatus want;
    } cases[] = {
        {0, 4, k64K, 0, 4, 1, 0x4000, VI_SUCCESS},
        {0, 4, k64K, 0xFFFC, 4, 1, 1, VI_SUCCESS},
        {0, 4, k64K, 0x10000, 4, 1, 0, VI_SUCCESS},
        {0, 4, k64K, 0x10000, 4, 0, 1000, VI_SUCCESS},  // one register: the count is not bounded
        {0xFFFF00FC, 4, k64K, 0, 4, 1, 1, VI_SUCCESS},
        {1, 9, kNone, 7, 3, 1, ~0ull, VI_ERROR_INV_PARAMETER},
        {0x200, 4, k64K, 0, 4, 1, 1, VI_ERROR_INV_PARAMETER},
        {0, 5, k64K, 7, 3, 1, 1, VI_ERROR_INV_SPACE},
        {0, 4, kNone, 0, 4, 1, 1, VI_ERROR_INV_SPACE},
        {0, 4, k64K, 0x20000, 2, 1, 1, VI_ERROR_NSUP_WIDTH},
        {0, 4, k64K, 0, 16, 1, 1, VI_ERROR_INV_WIDTH},
        {0, 4, k64K, 0, 0, 1, 1, VI_ERROR_INV_WIDTH},
        {0, 4, k64K, 0x10002, 4, 1, 1, VI_ERROR_INV_OFFSET},
        {0, 4, k64K, 6, 4, 1, 0x1000000, VI_ERROR_NSUP_ALIGN_OFFSET},
        {0, 4, k64K, 0xFFFC, 4, 1, 2, VI_ERROR_INV_LENGTH},
        {0, 4, k64K, 0, 4, 1, 0x4001, VI_ERROR_INV_LENGTH},
        {0, 4, k64K, 0, 4, 1, 0x4000000000000001ull, VI_ERROR_INV_LENGTH},  // 4 x count wraps to 4
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_block(c.flags, c.space, c.w, c.offset, c.width, c.increment, c.count), c.want)
            << std::hex << c.flags << " " << c.offset << " " << c.width << " " << c.count;
}

TEST(PluginRules, AttributesWriteOnlyTheirWidth) {
    DeviceRecord r;
    r.slot = 14;
    char buffer[260];
    // Refilling before a call keeps bytes from an earlier attribute from passing as untouched.
    auto fresh = [&] { std::memset(buffer, 0x5A, sizeof buffer); };
    fresh();
    EXPECT_EQ(device_attribute(r, VI_ATTR_SLOT, 0x1B5A, buffer), VI_SUCCESS);
    uint16_t v;
    std::memcpy(&v, buffer, 2);
    EXPECT_EQ(v, 14);
    // A 16-bit attribute may change bytes 0 and 1 only.
    EXPECT_EQ(buffer[2], 0x5A);
    fresh();
    EXPECT_EQ(device_attribute(r, VI_ATTR_MANF_ID, 0x1B5A, buffer), VI_SUCCESS);
    std::memcpy(&v, buffer, 2);
    EXPECT_EQ(v, 0x1B5A);
    fresh();
    EXPECT_EQ(device_attribute(r, VI_ATTR_MANF_NAME, 0x1B5A, buffer), VI_SUCCESS);
    EXPECT_STREQ(buffer, "QOR Instruments Corporation");
    // Text may use 256 bytes; index 256 is the first one beyond them.
    EXPECT_EQ(buffer[256], 0x5A);
    fresh();
    EXPECT_EQ(device_attribute(r, VI_ATTR_PXI_SLOTPATH, 0x1B5A, buffer), VI_ERROR_NSUP_ATTR);
    EXPECT_EQ(device_attribute(r, VI_ATTR_PXI_BUS_NUM, 0x1B5A, buffer), VI_ERROR_NSUP_ATTR);
    // Both refused calls share one fill, so this covers the two.
    EXPECT_EQ(buffer[0], 0x5A);
}

}  // namespace
}  // namespace qor::visa_plugin
