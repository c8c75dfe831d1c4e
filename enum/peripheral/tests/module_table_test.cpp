// The module table: the scan's counting and replies, names and resource strings, information
// attributes, with sentinels and canaries around every buffer an answer fills.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module_table.h"

namespace qor::peripheral_enum {
namespace {

using Reply = MessageInterfaces::Reply;

// Interfaces answering from a list: each reply, or how asking for it goes wrong.
class FakeInterfaces : public MessageInterfaces {
public:
    // entry is delivered only when reply is ok; with failed or stop it is a decoy that must not
    // turn up in the table.
    struct Item {
        Reply reply;
        ModuleEntry entry;
    };
    explicit FakeInterfaces(std::vector<Item> items) : items_(std::move(items)) {}
    bool exists(uint32_t index) override { return index < items_.size(); }
    // at() throws for an index past the list, so a scan that asks beyond what it counted fails the
    // test.
    Reply bus_info(uint32_t index, ModuleEntry& out) override {
        ++asked;
        if (items_.at(index).reply == Reply::ok) out = items_[index].entry;
        return items_[index].reply;
    }
    // Counts calls of bus_info, which lets a test show that an empty scan asks for nothing.
    int asked = 0;

private:
    std::vector<Item> items_;
};

// Bus and slot differ within and between the two entries, so a mixed-up field or position changes
// the result.
const ModuleEntry kBus4 = {4, 7, 1, 1}, kBus9 = {9, 12, 1, 1};

// In the stop case the third item would answer ok, yet its entry is expected to be zero: the scan
// must not resume after a stop. The count still includes all three.
TEST(PeripheralScan, CountsEveryInterfaceAndKeepsEachReply) {
    struct Case {
        const char* what;
        std::vector<FakeInterfaces::Item> items;
        ModuleTable table;
    } cases[] = {
        {"two instruments", {{Reply::ok, kBus4}, {Reply::ok, kBus9}}, {kBus4, kBus9}},
        {"one whose channel can't be opened", {{Reply::failed, kBus4}, {Reply::ok, kBus9}}, {{}, kBus9}},
        {"the scan stops early", {{Reply::ok, kBus4}, {Reply::stop, kBus9}, {Reply::ok, kBus9}}, {kBus4, {}, {}}},
    };
    for (const auto& c : cases) {
        FakeInterfaces f(c.items);
        std::optional<ModuleTable> table;
        // A value no case expects, so a count that scan never wrote is noticed.
        uint32_t count = 0xDEADBEEF;
        ASSERT_TRUE(scan(f, table, count)) << c.what;
        EXPECT_EQ(count, c.items.size()) << c.what;
        ASSERT_TRUE(table) << c.what;
        EXPECT_EQ(*table, c.table) << c.what;
    }
}

// Runs an empty scan twice, first with no table and then with one in place, because it must
// neither create a table nor clear one.
TEST(PeripheralScan, NoInstrumentKeepsThePreviousTable) {
    FakeInterfaces none({});
    std::optional<ModuleTable> table;
    uint32_t count = 0xDEADBEEF;
    ASSERT_TRUE(scan(none, table, count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(table);
    table = ModuleTable{kBus9};
    ASSERT_TRUE(scan(none, table, count));
    EXPECT_EQ(*table, ModuleTable{kBus9});
    EXPECT_EQ(none.asked, 0);
    // A scan that finds one replaces it.
    FakeInterfaces one({{Reply::ok, kBus4}});
    ASSERT_TRUE(scan(one, table, count));
    EXPECT_EQ(*table, ModuleTable{kBus4});
}

TEST(PeripheralAnswers, VendorAndModelAreExact) {
    EXPECT_TRUE(is_vendor_and_model("QOR Instruments Corporation", "Korvamid"));
    // Each pair is wrong in one way: letter case, a trailing blank, a shortened vendor, or a null
    // on either side. A null has to be refused before any string comparison.
    const std::pair<const char*, const char*> wrong[] = {{"QOR Instruments Corporation", "korvamid"},
                                                         {"QOR Instruments Corporation", "Korvamid "},
                                                         {"QOR Instruments", "Korvamid"},
                                                         {nullptr, "Korvamid"},
                                                         {"QOR Instruments Corporation", nullptr}};
    for (auto [v, m] : wrong) EXPECT_FALSE(is_vendor_and_model(v, m)) << (v ? v : "null") << "/" << (m ? m : "null");
}

// A 256-byte buffer between canaries, filled with a sentinel.
struct Guarded {
    // Eight canary bytes, the 256 of the text, then eight more: 272 in all.
    char bytes[kTextSize + 16];
    Guarded() { std::memset(bytes, 0x5A, sizeof bytes); }
    char* text() { return bytes + 8; }
    // Walks inward from both ends at once: i = 0 checks bytes 0 and 271, i = 7 checks bytes 7 and
    // 264, the latter being the first byte after the text.
    bool canaries_intact() const {
        for (size_t i = 0; i < 8; ++i)
            if (bytes[i] != 0x5A || bytes[sizeof bytes - 1 - i] != 0x5A) return false;
        return true;
    }
    // Covers the text as well as the canaries, which shows that a refused call wrote nothing at
    // all.
    bool untouched() const {
        for (char b : bytes)
            if (b != 0x5A) return false;
        return true;
    }
};

TEST(PeripheralAnswers, NamesAndResourceStrings) {
    // The third entry is all zero, like that of an instrument that never replied; it still has a
    // name and a resource string.
    const ModuleTable table = {kBus4, kBus9, {}};
    struct Case {
        int32_t index;
        bool ok;
        const char* name;
        const char* resource;
    } cases[] = {
        {1, true, "0", "PXI0::4-0.0::INSTR;\\\\?\\qor-pxi-message4"},
        {2, true, "1", "PXI0::9-0.0::INSTR;\\\\?\\qor-pxi-message9"},
        {3, true, "2", "PXI0::0-0.0::INSTR;\\\\?\\qor-pxi-message0"},  // never answered: bus 0
        {0, false, nullptr, nullptr},
        {4, false, nullptr, nullptr},
        {-1, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Guarded name, resource;
        EXPECT_EQ(name_of(table, c.index, name.text(), resource.text()), c.ok) << c.index;
        EXPECT_TRUE(name.canaries_intact() && resource.canaries_intact()) << c.index;
        // The refused cases carry null expected strings, so they must leave the loop before the
        // string comparisons.
        if (!c.ok) {
            EXPECT_TRUE(name.untouched() && resource.untouched()) << c.index;
            continue;
        }
        EXPECT_STREQ(name.text(), c.name);
        EXPECT_STREQ(resource.text(), c.resource);
    }
    // Guards the escaping in the expected strings: 19 characters up to the semicolon, 4 for the
    // prefix and 16 for the rest make 39.
    EXPECT_EQ(std::string("PXI0::4-0.0::INSTR;\\\\?\\qor-pxi-message4").size(), 39u);  // the text is \\?\ once
}

TEST(PeripheralAnswers, InformationAttributes) {
    // With two entries the valid names are 0 and 1. "01" also parses to 1 and is accepted, while
    // "1x" gets past its first digit and is refused at the second character. The long run of nines
    // is refused at its first digit, since 9 is already past the table.
    const ModuleTable table = {kBus4, {9, 12, 1, 1}};
    struct Case {
        const char* name;
        int32_t attribute;
        Answer answer;
        uint32_t value;
    } cases[] = {
        {"1", 102, Answer::value, 12},
        {"1", 100, Answer::value, 9},
        {"1", 0, Answer::value, 1},
        {"1", 101, Answer::value, 1},
        {"0", 102, Answer::value, 7},
        {"01", 100, Answer::value, 9},
        {"1", 103, Answer::refused, 0xAA},
        {"1", 104, Answer::zero_refused, 0},
        {"1", -1, Answer::refused, 0xAA},
        {"2", 100, Answer::refused, 0xAA},
        {"2", 104, Answer::refused, 0xAA},
        {"x", 100, Answer::refused, 0xAA},
        {"1x", 100, Answer::refused, 0xAA},
        {"-1", 100, Answer::refused, 0xAA},
        {"", 100, Answer::refused, 0xAA},
        {" 1", 100, Answer::refused, 0xAA},
        {"+1", 100, Answer::refused, 0xAA},
        {nullptr, 100, Answer::refused, 0xAA},
        {"99999999999999999999999", 100, Answer::refused, 0xAA},
    };
    for (const auto& c : cases) {
        // Reset for each case. The refused rows expect 0xAA back, which proves value was not
        // written; attribute 104 expects 0 instead, but only where the name is valid, as the "2"
        // row shows.
        uint32_t value = 0xAA;
        EXPECT_EQ(information(table, c.name, c.attribute, value), c.answer)
            << (c.name ? c.name : "null") << " " << c.attribute;
        EXPECT_EQ(value, c.value) << (c.name ? c.name : "null") << " " << c.attribute;
    }
}

}  // namespace
}  // namespace qor::peripheral_enum
