// The ASCII helpers: case folding ignores the locale and every byte above 0x7f.
#include <gtest/gtest.h>

#include "qorbase/text.h"

namespace {

using namespace qor::base;

TEST(Text, FoldAndUpperTouchOnlyAsciiLetters) {
    EXPECT_EQ(fold("HKEY_Local_Machine\\Sub Key 9"), "hkey_local_machine\\sub key 9");
    EXPECT_EQ(to_upper("pci\\ven_8086&dev_1234"), "PCI\\VEN_8086&DEV_1234");
    // A hex escape takes every hex digit that follows, so '@' after \xe4 also ends the escape.
    const std::string high = "\xc4\xe4@[`{";  // Latin-1 letters and the neighbours of A-Z, a-z
    EXPECT_EQ(fold(high), high);
    EXPECT_EQ(to_upper(high), high);
}

// The pairs "@" and "`", and \xc4 and \xe4, differ only by 0x20, just like the two cases of a
// letter. A comparison that ignored that bit for every byte would wrongly call them equal.
TEST(Text, IequalsComparesWithoutCase) {
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"Port", "PORT", true}, {"", "", true},          {"Port", "Ports", false},     {"a", "b", false},
        {"@", "`", false},      {"\xc4", "\xe4", false}, {"drivers", "Drivers", true},
    };
    for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, TrimRemovesBlanksAtBothEndsOnly) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  key = v \t\r\n", "key = v"}, {"", ""}, {" \t\r\n", ""}, {"x", "x"}, {"a  b", "a  b"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(Text, HexDigitsOfBothCases) {
    const std::string digits = "0123456789abcdefABCDEF";
    // Indexes 16 to 21 are the capitals, so i - 6 maps 'A' at 16 to 10 and 'F' at 21 to 15.
    for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_digit(digits[i]), int(i < 16 ? i : i - 6)) << digits[i];
    // These include the characters just outside the three digit ranges, where an off-by-one bound
    // would show.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit(c), -1) << int(c);
}

TEST(Text, ToHexWritesTwoLowerDigitsPerByte) {
    // 0x00 and 0x0f show that leading zeros are kept; 0xa5 and 0xff have the top bit set, which a
    // signed byte would make negative.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace
