// The ASCII helpers: case folding ignores the locale and every byte above 0x7f.
#include <gtest/gtest.h>

#include "qorbase/number.h"
#include "qorbase/text.h"

namespace {

using namespace qor::base;

TEST(Text, FoldAndUpperTouchOnlyAsciiLetters) {
    EXPECT_EQ(fold("HKEY_Local_Machine\\Sub Key 9"), "hkey_local_machine\\sub key 9");
    EXPECT_EQ(to_upper("pci\\ven_8086&dev_1234"), "PCI\\VEN_8086&DEV_1234");
    // 0xc4 and 0xe4 are the two cases of one Latin-1 letter, 0x20 apart like A and a, so folding
    // by locale would change one of them. '@' and '[' lie just outside A-Z, '`' and '{' just
    // outside a-z, which catches a range check off by one.
    const std::string high = "\xc4\xe4@[`{";  // Latin-1 letters and the neighbours of A-Z, a-z
    EXPECT_EQ(fold(high), high);
    EXPECT_EQ(to_upper(high), high);
}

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
    // The index is the value up to 'f' (15); 'A' stands at index 16 and 16 - 6 gives 10, up to 'F'
    // at 21, which gives 15.
    for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_digit(digits[i]), int(i < 16 ? i : i - 6)) << digits[i];
    // Failure is -1 because 0 is the value of a real digit. '/' and ':' enclose 0-9, and the other
    // neighbours test the edges of the letter ranges.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit(c), -1) << int(c);
}

TEST(Text, ToHexWritesTwoLowerDigitsPerByte) {
    // 0x00 and 0x0f need their leading zeros, and a zero byte is data, not an end; 0xa5 and 0xff
    // would show a sign extension.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace

namespace {

TEST(Number, WholeTokensOnly) {
    using qor::base::NumberForm;
    struct Case {
        const char* text;
        NumberForm form;
        // Inclusive: with 255 the text "255" passes and "256" is refused.
        uint64_t max;
        std::optional<uint64_t> want;
    };
    // The decimal_or_hex form reads hex only after a 0x prefix, while the hex form takes the
    // digits with or without it. 18446744073709551616 is 2^64, which must be refused rather than
    // wrap to 0, and "-1" must not wrap to UINT64_MAX as strtoull would let it.
    const Case cases[] = {
        {"28", NumberForm::decimal, 255, 28},
        {"0x1c", NumberForm::decimal_or_hex, 255, 0x1c},
        {"0X1C", NumberForm::decimal_or_hex, 255, 0x1c},
        {"1c", NumberForm::hex, 255, 0x1c},
        {"0x1c", NumberForm::hex, 255, 0x1c},
        {"010", NumberForm::decimal_or_hex, 255, 10},  // never octal
        {"255", NumberForm::decimal, 255, 255},
        {"18446744073709551615", NumberForm::decimal, UINT64_MAX, UINT64_MAX},
        {"256", NumberForm::decimal, 255, std::nullopt},
        {"18446744073709551616", NumberForm::decimal, UINT64_MAX, std::nullopt},
        {"0x1c", NumberForm::decimal, 255, std::nullopt},
        {"1c", NumberForm::decimal_or_hex, 255, std::nullopt},
        {"5x", NumberForm::decimal, 255, std::nullopt},
        {"0x", NumberForm::decimal_or_hex, 255, std::nullopt},
        {"", NumberForm::decimal, 255, std::nullopt},
        {" 5", NumberForm::decimal, 255, std::nullopt},
        {"5 ", NumberForm::decimal, 255, std::nullopt},
        {"+5", NumberForm::decimal, 255, std::nullopt},
        {"-1", NumberForm::decimal, UINT64_MAX, std::nullopt},
        {"1.5", NumberForm::decimal, 255, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(qor::base::parse_unsigned(c.text, c.form, c.max), c.want) << c.text;

    EXPECT_EQ(qor::base::parse_signed("-3", -10, 10), -3);
    // The magnitude 2^63 is one more than INT64_MAX, so negating a value parsed as a positive
    // int64_t would not reach it.
    EXPECT_EQ(qor::base::parse_signed("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_EQ(qor::base::parse_signed("7", -10, 10), 7);
    for (const char* bad : {"-", "--1", "-11", "11", "3x", " 3", "+3", "-0x1"})
        EXPECT_EQ(qor::base::parse_signed(bad, -10, 10), std::nullopt) << bad;
    // Well formed, but below the lower bound of 0.
    EXPECT_EQ(qor::base::parse_signed("-1", 0, 10), std::nullopt);
}

TEST(Number, PciAddressAsLspciPrintsIt) {
    const auto a = qor::base::parse_bdf("09:1f.7");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bus, 9);
    EXPECT_EQ(a->device, 0x1f);
    EXPECT_EQ(a->function, 7);
    EXPECT_TRUE(qor::base::parse_bdf("ff:0.0"));
    // The fields are hex: device 20 is 32, past the 5-bit limit of 1f, and bus 100 is 256, past
    // ff. A 0x prefix is refused here, though the hex number form accepts one.
    for (const char* bad : {"09:00.0x", "09:00.00", "0x9:00.0", "09:0x.0", "09:20.0", "09:00.8", "100:00.0", "09:00",
                            "09.00:0", "09:00.", ":00.0", " 9:00.0", "09:00.0 "})
        EXPECT_FALSE(qor::base::parse_bdf(bad)) << bad;
}

}  // namespace
