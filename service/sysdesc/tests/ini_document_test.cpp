/*
 * Checks the description reader, its lookups, the integer conversion and the UTF-16 conversion
 * against tables of input and expected result. dump flattens a parsed document into one string, so
 * a single comparison covers sections, keys and values together with their order. The other tests
 * call value, list, parse_int_piece, parse_int_list and description_text directly.
 */
#include "svc/ini_document.h"

#include <gtest/gtest.h>

#include <climits>

namespace qor::svc {
namespace {

// "[section]key=v1|v2;key2=..." for every section, in order.
std::string dump(const IniDocument& doc) {
    std::string out;
    for (const auto& s : doc.sections()) {
        out += "[" + s.name + "]";
        for (size_t k = 0; k < s.keys.size(); ++k) {
            if (k) out += ";";
            out += s.keys[k].name + "=";
            // Values are joined with a bar, not a comma, so that k=1,2 (two values, 1|2) and
            // k="1,2" (one value, 1,2) look different.
            for (size_t v = 0; v < s.keys[k].values.size(); ++v) out += (v ? "|" : "") + s.keys[k].values[v];
        }
    }
    return out;
}

struct ReaderCase {
    const char* what;
    std::string text;
    std::string expected;
};

// Backslashes are doubled for C++, so a\\\\b below is a\\b in the file. In the stray text row, the
// line feed after k=v returns the reader to key mode, where ;comment collects and the line feed
// behind it adds nothing; the bracket then switches to section mode without clearing, which gives
// ;commentChassis1. In the open quote row the closing line feed falls inside the quotes, so v is
// never delivered and k stays without values. The last row passes explicit lengths because a plain
// literal would end at the NUL.
const ReaderCase kReaderCases[] = {
    {"plain", "[A]\nk=v\n", "[A]k=v"},
    {"no final line end", "[A]\nk=v", "[A]k=v"},
    {"blanks and tabs dropped outside quotes", "[ A B ]\n k\t= x y \n", "[AB]k=xy"},
    {"carriage returns dropped", "[A]\r\nk=v\r\nj=w\r", "[A]k=v;j=w"},
    {"carriage return inside a name", "[A\rB]\nk\r=v", "[AB]k=v"},
    {"unquoted list splits", "[A]\nk=1,2,3\n", "[A]k=1|2|3"},
    {"quoted list stays whole", "[A]\nk=\"1, 2,3\"\n", "[A]k=1, 2,3"},
    {"quoted text spans lines", "[A]\nk=\"a\nb\"\nj=c", "[A]k=ab;j=c"},
    {"quoted specials are ordinary", "[A]\nk=\"[x]=y\"", "[A]k=[x]=y"},
    {"empty values dropped", "[A]\nk=,,a,\nj=\n", "[A]k=a;j="},
    {"equals and brackets in a value", "[A]\nk=a=b[c]\n", "[A]k=a=b[c]"},
    {"escaped comma", "[A]\nk=a\\,b\n", "[A]k=a,b"},
    {"escaped quote", "[A]\nk=\\\"x\\\"\n", "[A]k=\"x\""},
    {"escaped quote inside quotes", "[A]\nk=\"a\\\"b\"\n", "[A]k=a\"b"},
    {"escaped equals in a key", "[A]\na\\=b=c\n", "[A]a=b=c"},
    {"escaped brackets in a section", "[A\\[1\\]]\n", "[A[1]]"},
    {"double backslash gives one", "[A]\nk=a\\\\b\n", "[A]k=a\\b"},
    {"backslash eats an ordinary character", "[A]\nk=a\\qb\n", "[A]k=a\\b"},
    {"escaped line end still ends the value", "[A]\nk=a\\\nj=b\n", "[A]k=a\\;j=b"},
    {"escape carries over the line end in quotes", "[A]\nk=\"a\\\nb\"\n", "[A]k=a\\b"},
    {"text before the first section is ignored", "junk=1\n;c\n[A]\nk=v", "[A]k=v"},
    {"quoted text in idle mode is discarded", "\"x\"[A]\nk=v", "[A]k=v"},
    {"line without equals runs into the next key", "[A]\nfoo\nk=v\n", "[A]fook=v"},
    {"stray text starts the next section name", "[A]\nk=v\n;comment\n[Chassis1]\nx=1\n", "[A]k=v[;commentChassis1]x=1"},
    {"repeated sections are kept", "[A]\nk=1\n[A]\nk=2\n", "[A]k=1[A]k=2"},
    {"repeated keys are kept", "[A]\nk=1\nk=2\n", "[A]k=1;k=2"},
    {"empty section name delivers nothing", "[]\nk=v\n[A]\nx=1\n", "[A]x=1"},
    {"key of an empty header goes to the section before", "[A]\nk=1\n[]\nj=2\n", "[A]k=1;j=2"},
    {"closing quote completes a section name", "[\"Cha\"ssis]\n", "[Cha][ssis]"},
    {"quoted section name keeps blanks", "[\"A B\"]\nk=v", "[A B]k=v"},
    {"quoted key", "[A]\n\"Model\"=\"KQV20\"\n", "[A]Model=KQV20"},
    {"open section at the end is dropped", "[A]\nk=v\n[B", "[A]k=v"},
    {"open quote at the end is dropped", "[A]\nk=\"v\n", "[A]k="},
    {"closing bracket in key mode is part of the key", "[A]\nk]=v\n", "[A]k]=v"},
    {"empty file", "", ""},
    {"nul bytes are ordinary", std::string("[A]\nk=a\0b\n", 9), std::string("[A]k=a\0b", 8)},
};

TEST(IniDocument, ReaderStateMachine) {
    for (const auto& c : kReaderCases) {
        EXPECT_EQ(dump(IniDocument::parse(c.text)), c.expected) << c.what;
    }
}

TEST(IniDocument, EscapesBeforeTheFirstSectionDoNotLeakIntoItsName) {
    // Each text leaves something in the token, or completes it, while the reader is still idle.
    // The specials row collects all five escaped characters; x\q leaves one backslash; the closing
    // quote in the last row discards its token itself.
    const ReaderCase cases[] = {
        {"a path in a comment", "; C:\\Windows\\pxisys.ini\n[Chassis1]\nModel=KQV20\n", "[Chassis1]Model=KQV20"},
        {"escaped specials", "\\[\\]\\=\\,\\\"\n[Chassis1]\nModel=KQV20\n", "[Chassis1]Model=KQV20"},
        {"escape right before the header", "x\\q[Chassis1]\nModel=KQV20\n", "[Chassis1]Model=KQV20"},
        {"escape inside quotes", "\"a\\b\"\n[Chassis1]\nModel=KQV20\n", "[Chassis1]Model=KQV20"},
    };
    for (const auto& c : cases) {
        IniDocument doc = IniDocument::parse(c.text);
        EXPECT_EQ(dump(doc), c.expected) << c.what;
        // The lookup repeats what dump shows, because one stray character in the section name
        // would make it come back empty.
        EXPECT_EQ(doc.value("Chassis1", "Model"), "KQV20") << c.what;
    }
}

TEST(IniDocument, LookupTakesFirstSectionKeyAndValue) {
    // Section A occurs twice and its key k twice, so the rows can tell the first match from a
    // later one. B has a key without a value.
    const auto doc =
        IniDocument::parse("[A]\nk=1,2\nk=3\n[A]\nj=4\n[B]\nk=\n[\"C\"]\nk=5\n[\"D E\"]\nk=6\n[F]\n\"a,b\"=7\n");
    struct Row {
        const char *section, *key, *expected;
    } rows[] = {
        {"A", "k", "1"},  {"A", "j", ""},   // first section only
        {"B", "k", ""},   {"Z", "k", ""},   // key without values; missing section
        {"A", "K", ""},   {"a", "k", ""},   // case-sensitive
        {"C", "k", "5"},                    // a quoted name matches like an unquoted one
        {"D E", "k", ""}, {"DE", "k", ""},  // a name with a blank never matches
        {"F", "a,b", ""}, {"", "", ""},
    };
    // The D E and a,b rows come back empty although the reader did deliver those names: value
    // refuses them before it searches.
    for (const auto& r : rows) EXPECT_EQ(doc.value(r.section, r.key), r.expected) << r.section << "/" << r.key;
}

TEST(IniDocument, ListsAreTheFirstValueSplitAtCommas) {
    const auto doc = IniDocument::parse("[A]\nu=1,2,3\nq=\"1,2,3\"\nm=\"2,1,2,0,x\"\n");
    // An unquoted comma separates values in the reader, a quoted one stays in the text for
    // parse_int_list. The x in m has no digits and becomes 0, and neither repeats nor zeros are
    // dropped at this level.
    EXPECT_EQ(doc.list("A", "u"), std::vector<int>{1});
    EXPECT_EQ(doc.list("A", "q"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(doc.list("A", "m"), (std::vector<int>{2, 1, 2, 0, 0}));
    EXPECT_TRUE(doc.list("A", "none").empty());
}

TEST(IniDocument, IntegerPieces) {
    // White space is skipped only before the sign, so "- 4" stops at the blank and gives 0. The
    // last four rows sit on and beyond the limits: -99999999999 is capped at 2147483648 while
    // reading and then negated to INT_MIN.
    const std::pair<const char*, int> rows[] = {
        {"7", 7},
        {" 7", 7},
        {"\t-3", -3},
        {"+5", 5},
        {"12ab", 12},
        {"ab", 0},
        {"", 0},
        {"-", 0},
        {"- 4", 0},
        {"007", 7},
        {"3 4", 3},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(parse_int_piece(text), expected) << text;

    // Only pieces of length zero are dropped: ",,1,," gives one number, while " x " is a piece
    // without digits and counts as 0.
    const std::pair<const char*, std::vector<int>> lists[] = {
        {"1,2,3", {1, 2, 3}}, {",,1,,", {1}}, {"", {}}, {",", {}}, {" 1, x ,-2", {1, 0, -2}},
    };
    for (const auto& [text, expected] : lists) EXPECT_EQ(parse_int_list(text), expected) << text;
}

std::string utf16(const std::u16string& s, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    // The byte-order mark goes first; FF FE announces the low byte first, FE FF the high byte
    // first.
    for (char16_t c : s) {
        const char lo = char(c & 0xFF), hi = char(c >> 8);
        out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

// U+00E9 fits in 8 bits and becomes the single byte E9, while U+4E2D becomes '?'. U+1F600 is
// stored as the pair D83D DE00: the first half gives the '?' and the second is skipped.
TEST(IniDocument, Utf16FilesAreReadAsTheir8BitText) {
    const std::u16string text = u"[Chassis1]\r\nModel=\"KQ\u00e9V20\"\r\n";
    const std::string expected = "[Chassis1]\r\nModel=\"KQ\xe9V20\"\r\n";
    EXPECT_EQ(description_text(utf16(text, true)), expected);
    EXPECT_EQ(description_text(utf16(text, false)), expected);
    // Beyond 8 bits: one '?' per character, a surrogate pair included.
    EXPECT_EQ(description_text(utf16(u"a\u4e2db\U0001F600c", true)), "a?b?c");
    // An odd last byte is no character.
    EXPECT_EQ(description_text(utf16(u"ab", true) + "x"), "ab");
    // A file of nothing but the mark has no unit to convert.
    EXPECT_EQ(description_text("\xFF\xFE"), "");

    const auto doc = IniDocument::parse(description_text(utf16(text, true)));
    EXPECT_EQ(doc.value("Chassis1", "Model"), "KQ\xe9V20");
}

TEST(IniDocument, EightBitFilesAreUnchanged) {
    // A mark counts only as the first two bytes: the FF FE in the first text comes too late, and a
    // lone FF or FE is too short. The UTF-8 mark is not removed.
    for (std::string bytes : {std::string("[A]\nk=\xFF\xFE\n"), std::string("\xEF\xBB\xBF[A]"), std::string("\xFF"),
                              std::string(), std::string("\xFE")}) {
        EXPECT_EQ(description_text(bytes), bytes);
    }
}

}  // namespace
}  // namespace qor::svc
