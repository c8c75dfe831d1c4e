// PXI INSTR resource names and VISA resource expressions, without the platform.
#include <gtest/gtest.h>

#include "resource_name.h"
#include "status_text.h"

namespace qor::visa {
namespace {

TEST(ResourceName, ParsesEveryPxiInstrForm) {
    struct Case {
        const char* text;
        bool ok;
        // The order is board, bus, device, function; a board, bus or function that is left out
        // counts as 0. A lone number after the board is the device, so PXI0::13 means bus 0,
        // device 13. Rows that must not parse leave this empty, and it is not compared for them.
        PxiAddress want;
    } cases[] = {
        {"PXI0::5-0.0::INSTR", true, {0, 5, 0, 0}},
        {"pxi0::5-0.0::instr", true, {0, 5, 0, 0}},
        {"PXI::10-13.2", true, {0, 10, 13, 2}},
        {"PXI1::10-13::INSTR", true, {1, 10, 13, 0}},
        {"PXI0::13::INSTR", true, {0, 0, 13, 0}},
        {"PXI0::13::2::INSTR", true, {0, 0, 13, 2}},
        {"PXI0::255-31.7::INSTR", true, {0, 255, 31, 7}},
        {"PXI0::256-0.0::INSTR", false, {}},
        {"PXI0::5-32.0::INSTR", false, {}},
        {"PXI0::5-0.8::INSTR", false, {}},
        {"PXI0::5-0.0::INSTRX", false, {}},
        {"PXI0::5-::INSTR", false, {}},
        {"PXI0::-5-0::INSTR", false, {}},
        {"PXI0::99999999999-0.0::INSTR", false, {}},
        {"PXI0:5-0.0::INSTR", false, {}},
        {"PXI0::5-0.0::INSTR::", false, {}},
        {"", false, {}},
        {"GPIB0::5::INSTR", false, {}},
    };
    for (const auto& c : cases) {
        const auto got = parse_pxi_instr(c.text);
        // The assertion ends the test when a good name fails to parse, so got is dereferenced just
        // where it holds a value; the names meant to fail are skipped next.
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->board, c.want.board) << c.text;
        EXPECT_EQ(got->bus, c.want.bus) << c.text;
        EXPECT_EQ(got->device, c.want.device) << c.text;
        EXPECT_EQ(got->function, c.want.function) << c.text;
    }
}

TEST(ResourceName, OtherResourcesAreToldFromMalformedOnes) {
    // A chassis and slot name counts as another resource here although parse_pxi_slot reads such
    // names, so a true answer does not mean that no parser takes the name.
    for (const char* other : {"GPIB0::5::INSTR", "TCPIP0::host::INSTR", "ASRL1::INSTR", "PXI0::MEMACC",
                              "PXI0::CHASSIS1::SLOT3::INSTR", "USB0::1::2::3::INSTR"})
        EXPECT_TRUE(names_another_resource(other)) << other;
    for (const char* bad : {"PXI0::5-0.0::INSTRX", "nonsense", "PXI0:5", ""})
        EXPECT_FALSE(names_another_resource(bad)) << bad;
}

TEST(ResourceName, ParsesChassisAndSlotNames) {
    struct Case {
        const char* text;
        bool ok;
        // The order is board, chassis, slot, function. Chassis and slot count from 1, so 0 is
        // refused for either. The function may be left out and is then 0, but FUNC without a
        // number is an error.
        SlotAddress want;
    } cases[] = {
        {"PXI0::CHASSIS1::SLOT14::INSTR", true, {0, 1, 14, 0}},
        {"pxi::chassis2::slot3", true, {0, 2, 3, 0}},
        {"PXI1::CHASSIS1::SLOT4::FUNC3::INSTR", true, {1, 1, 4, 3}},
        {"PXI0::CHASSIS0::SLOT4::INSTR", false, {}},
        {"PXI0::CHASSIS1::SLOT0::INSTR", false, {}},
        {"PXI0::CHASSIS1::SLOT4::FUNC8::INSTR", false, {}},
        {"PXI0::CHASSIS1::SLOT4::FUNC::INSTR", false, {}},
        {"PXI0::CHASSIS1::INSTR", false, {}},
        {"PXI0::CHASSIS1::SLOT4::BACKPLANE", false, {}},
    };
    for (const auto& c : cases) {
        const auto got = parse_pxi_slot(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (!got) continue;
        // Comparing the formatted names compares the fields in one step; the literal check after
        // the loop pins the format itself.
        EXPECT_EQ(canonical_slot_name(*got), canonical_slot_name(c.want)) << c.text;
    }
    EXPECT_EQ(canonical_slot_name({0, 1, 14, 0}), "PXI0::CHASSIS1::SLOT14::FUNC0::INSTR");
}

TEST(ResourceName, Canonical) {
    EXPECT_EQ(canonical_name({0, 5, 0, 0}), "PXI0::5-0.0::INSTR");
    EXPECT_EQ(canonical_name({2, 255, 31, 7}), "PXI2::255-31.7::INSTR");
}

// The pattern must cover the whole name, without regard to case. A ? stands for one character, and
// * and + repeat what precedes them: 1+0- takes the "10-" of bus 10, while [0-9]- refuses it
// because the dash must follow a single digit. The row with the long run of ?* asks for a final x
// that the name lacks, so a matcher that tried every split would take impractically long to say
// no.
TEST(ResourceExpression, MatchesAsVisaDoes) {
    struct Case {
        const char* expression;
        const char* name;
        bool match;
    } cases[] = {
        {"PXI?*INSTR", "PXI0::5-0.0::INSTR", true},
        {"?*::INSTR", "PXI0::5-0.0::INSTR", true},
        {"?*", "PXI0::5-0.0::INSTR", true},
        {"pxi?*instr", "PXI0::5-0.0::INSTR", true},
        {"PXI?*INSTR", "GPIB0::5::INSTR", false},
        {"PXI0::[0-9]-?*", "PXI0::5-0.0::INSTR", true},
        {"PXI0::[0-9]-?*", "PXI0::10-0.0::INSTR", false},
        {"PXI0::[^5]?*", "PXI0::5-0.0::INSTR", false},
        {"PXI0::1+0-?*", "PXI0::10-0.0::INSTR", true},
        {"(GPIB|PXI)?*", "PXI0::10-0.0::INSTR", true},
        {"PXI0::5-0.0::INSTR", "PXI0::5-0x0::INSTR", false},  // '.' is itself, not any character
        {"PXI0::5-0\\.0::INSTR", "PXI0::5-0.0::INSTR", true},
        {"PXI0::5\\-0.0::INST\\R", "PXI0::5-0.0::INSTR", true},
        {"PXI", "PXI0::5-0.0::INSTR", false},  // the whole name
        {"(GPIB|PX(I|E))0::?*", "PXI0::5-0.0::INSTR", true},
        {"[^G-P]?*", "PXI0::5-0.0::INSTR", false},
        {"[a-z]+0::?*", "PXI0::5-0.0::INSTR", true},
        {"PXI0::5-0.0::INSTR?+", "PXI0::5-0.0::INSTR", false},
        {"?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*x", "PXI0::5-0.0::INSTR::PXI0::5-0.0::INSTR", false},
    };
    for (const auto& c : cases) {
        const ResourceExpression e(c.expression);
        // Checked first, since an expected mismatch would prove nothing about an expression that
        // had been rejected as invalid.
        ASSERT_TRUE(e.valid()) << c.expression;
        EXPECT_EQ(e.matches(c.name), c.match) << c.expression << " " << c.name;
    }
    for (const char* bad : {"PXI[", "*PXI", "PXI(", "?*{VI_ATTR_SLOT > 2}", "PXI\\", "+"})
        EXPECT_FALSE(ResourceExpression(bad).valid()) << bad;
    // The limit is exclusive: a length of kMaxExpression - 1 passes and kMaxExpression itself does
    // not.
    EXPECT_TRUE(ResourceExpression(std::string(kMaxExpression - 1, 'P')).valid());
    EXPECT_FALSE(ResourceExpression(std::string(kMaxExpression, 'P')).valid());
    // Nesting this deep must be refused without exhausting the stack.
    EXPECT_FALSE(ResourceExpression(std::string(100000, '(') + std::string(100000, ')')).valid());
    EXPECT_FALSE(ResourceExpression("").valid());
    EXPECT_FALSE(ResourceExpression("(A|B)*").valid());                               // repeated groups are not offered
    EXPECT_FALSE(ResourceExpression("(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)").valid());  // 128 alternatives
}

TEST(StatusText, KnownAndUnknown) {
    EXPECT_STREQ(status_text(VI_ERROR_WINDOW_MAPPED),
                 "VI_ERROR_WINDOW_MAPPED: The specified session currently contains a mapped window.");
    // An unknown code gives a null pointer, so a caller must test the result before using it as a
    // string.
    EXPECT_EQ(status_text(ViStatus(0xBFFF1234)), nullptr);
}

}  // namespace
}  // namespace qor::visa
