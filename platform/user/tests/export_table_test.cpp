// The export table of a module: well-formed tables and every way a table can be malformed.
#include <gtest/gtest.h>

#include <string>

#include "export_table.h"

namespace qor::win::exports {
namespace {

// The parser is given the bytes with one trailing NUL, which it requires; passing terminator as
// false leaves it off. The buffer is a local that dies on return, so the parsed entries must own
// their text rather than point into it.
std::optional<std::vector<Entry>> parse_text(const std::string& text, bool terminator = true) {
    std::string bytes = text;
    if (terminator) bytes.push_back('\0');
    return parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A line is ordinal, name, symbol. Two names may share a symbol, as 301 and 304 do, and 65535 is
// the largest ordinal. A lookup by name passes ordinal 0, and one by ordinal passes a null name.
TEST(ExportTable, ReadsOrdinalsNamesAndSymbols) {
    const auto t = parse_text("QOREXP1\n301 PXISA_A PXISA_A\n304 _a@12 PXISA_A\n65535 last sym\n");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 3u);
    EXPECT_EQ((*t)[1].ordinal, 304);
    EXPECT_EQ((*t)[1].name, "_a@12");
    EXPECT_EQ((*t)[1].symbol, "PXISA_A");
    ASSERT_NE(symbol_for(*t, "_a@12", 0), nullptr);
    EXPECT_EQ(*symbol_for(*t, "_a@12", 0), "PXISA_A");
    ASSERT_NE(symbol_for(*t, nullptr, 65535), nullptr);
    EXPECT_EQ(*symbol_for(*t, nullptr, 65535), "sym");
    EXPECT_EQ(symbol_for(*t, "_A@12", 0), nullptr);  // names are case-sensitive
    EXPECT_EQ(symbol_for(*t, nullptr, 302), nullptr);
    EXPECT_EQ(symbol_for(*t, nullptr, 0), nullptr);
}

TEST(ExportTable, AnEmptyTableHasNoEntries) {
    const auto t = parse_text("QOREXP1\n");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->empty());
}

TEST(ExportTable, MalformedTablesAreRefused) {
    struct Case {
        const char* what;
        // Holds a std::string so that an embedded NUL survives: 8 bytes of magic line, 6 of entry,
        // the NUL and the x make the 16 given below.
        std::string text;
        bool terminator;
    } cases[] = {
        {"no magic", "QOREXP2\n1 a b\n", true},
        {"short", "QOREX", true},
        {"no terminator", "QOREXP1\n1 a b\n", false},
        {"bytes after the terminator", std::string("QOREXP1\n1 a b\n\0x", 16), true},
        {"ordinal 0", "QOREXP1\n0 a b\n", true},
        {"ordinal too large", "QOREXP1\n65536 a b\n", true},
        {"negative ordinal", "QOREXP1\n-1 a b\n", true},
        {"not a number", "QOREXP1\nx a b\n", true},
        {"no symbol", "QOREXP1\n1 a\n", true},
        {"a fourth field", "QOREXP1\n1 a b c\n", true},
        {"ordinal twice", "QOREXP1\n1 a b\n1 c d\n", true},
        {"name twice", "QOREXP1\n1 a b\n2 a d\n", true},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_text(c.text, c.terminator)) << c.what;
    EXPECT_FALSE(parse(nullptr, 0));
    // With the magic line this is 8 bytes over kMaxTable, before the terminator is added.
    const std::string big = "QOREXP1\n" + std::string(kMaxTable, ' ');
    EXPECT_FALSE(parse_text(big));
}

}  // namespace
}  // namespace qor::win::exports
