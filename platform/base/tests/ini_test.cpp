// The configuration-file reader shared by GetPrivateProfileStringA and the root's config.ini.
#include <gtest/gtest.h>

#include <sstream>

#include "qorbase/ini.h"

namespace {

using namespace qor::base::ini;

std::vector<Section> read(const char* text) {
    std::istringstream in(text);
    return parse(in);
}

TEST(Ini, SectionsKeysAndValues) {
    // One text mixes CRLF and LF endings, padding around names and values, a commented-out
    // duplicate and both quote styles.
    auto s = read(
        "orphan=1\n[Kernel]\r\n  Clock_Scale = 4 \n; clock_scale=9\nquoted=\"a b\"\nsingle='x'\n"
        "[ Other ]\nclock_scale=2\nnovalue\n=nokey\n");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "Kernel");
    EXPECT_EQ(s[1].name, "Other");
    EXPECT_EQ(value(s, "kernel", "clock_scale"), "4");
    EXPECT_EQ(value(s, "KERNEL", "quoted"), "a b");
    EXPECT_EQ(value(s, "kernel", "single"), "x");
    EXPECT_EQ(value(s, "other", "clock_scale"), "2");
    // A key without '=' has an empty value, which differs from the nullopt of an absent key.
    EXPECT_EQ(value(s, "other", "novalue"), "");
    EXPECT_EQ(value(s, "kernel", "orphan"), std::nullopt);  // before any section: dropped
    EXPECT_EQ(value(s, "missing", "clock_scale"), std::nullopt);
    EXPECT_EQ(value(s, "kernel", "missing"), std::nullopt);
    EXPECT_EQ(s[1].entries.size(), 2u);  // a line without a key is not an entry
}

TEST(Ini, FirstOfRepeatedKeyCountsAndMismatchedQuotesStay) {
    // K=second is stored too, but the lookup stops at k=first. Quotes are stripped only as a
    // matching pair, so q and r keep theirs.
    auto s = read("[a]\nk=first\nK=second\nq=\"open\nr='x\"\n");
    EXPECT_EQ(value(s, "a", "k"), "first");
    EXPECT_EQ(value(s, "a", "q"), "\"open");
    EXPECT_EQ(value(s, "a", "r"), "'x\"");
}

TEST(Ini, UnclosedSectionHeaderStillNamesTheSection) {
    // With no ']' the name is everything after '[', and the following key still lands in that
    // section.
    auto s = read("[open\nk=1\n");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].name, "open");
    EXPECT_TRUE(read("").empty());
}

}  // namespace
