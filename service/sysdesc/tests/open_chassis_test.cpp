/*
 * Checks open_chassis and ChassisTable against a fake host that serves description files from
 * memory and hands out a fake system module driver. Text goes into host.files, open_chassis turns
 * it into a status and a session, and table.find(session) gives the record whose segments, lines
 * and bridge control are compared. Tests that loop over rows build a new host and table per row,
 * because sessions, bind counts and read logs accumulate in them. Many inputs are
 * kqv20_description with one piece replaced; if the searched text no longer occurs, std::string
 * throws std::out_of_range, so the test fails instead of running on unedited input.
 */
#include "svc/open_chassis.h"

#include <gtest/gtest.h>

#include "qorsvctest/fake_smbus.h"
#include "qortest/test_host.h"

namespace qor::svc {
namespace {

using test::FakeHost;
using test::kqv20_description;

// Allowed sources as (segment, line) numbers, so the tables below stay readable.
using Sources = std::vector<std::pair<int, int>>;
// Keeps order and repeats, so comparing the result also checks the order in which the bridges
// added their sources.
Sources numbers_of(const std::vector<LineSource>& sources) {
    Sources out;
    for (const LineSource& s : sources) out.emplace_back(s.segment.number(), s.line.number());
    return out;
}

struct OpenChassisTest : testing::Test {
    test::FakeSmbus bus;
    FakeHost host;
    ChassisTable table;
    // The driver's SMBus entry point leads to the fake bus, which is how an empty bus.log can
    // prove that opening made no bus operation.
    OpenChassisTest() { host.smbus = test::FakeSmbus::entry(); }

    OpenChassisResult open(int n) { return open_chassis(table, host, n); }
    // Dereferences the record without a check, so the session must already be open; for an
    // unopened one find returns null.
    std::vector<int> bus_numbers(int session) {
        std::vector<int> out;
        for (const auto& b : table.find(session)->segments) out.push_back(b.segment.number());
        return out;
    }
};

// The base case: the description lists buses 1, 2 and 3, and a new record must have their lines
// free, each its own source, with the bridge routes filled in.
TEST_F(OpenChassisTest, BuildsTheLineTableFromTheDescription) {
    host.files["pxiesys.ini"] = kqv20_description();
    const auto r = open(1);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.session, 0);
    EXPECT_EQ(bus_numbers(0), (std::vector<int>{1, 2, 3}));
    ChassisRecord& c = *table.find(0);
    EXPECT_FALSE(c.fault);
    EXPECT_TRUE(c.owner_lists.empty());
    for (const auto& b : c.segments) {
        for (int n = 0; n < 8; ++n) {
            const TriggerLine& l = b.lines[n];
            EXPECT_EQ(l.segment, b.segment);
            EXPECT_EQ(l.line, Line(n));
            EXPECT_EQ(l.source_segment, b.segment);
            EXPECT_EQ(l.source_line, Line(n));
            EXPECT_EQ(l.state, kPXISA_Trig_NotReserved);
            EXPECT_EQ(l.owner, "");
        }
    }
    EXPECT_EQ(numbers_of(c.find_line(Segment(1), Line(5))->allowed_sources), (Sources{{2, 5}}));
    EXPECT_EQ(numbers_of(c.find_line(Segment(2), Line(5))->allowed_sources), (Sources{{1, 5}, {3, 5}}));
    EXPECT_EQ(numbers_of(c.find_line(Segment(3), Line(0))->allowed_sources), (Sources{{2, 0}}));
    // ASSERT rather than EXPECT, because the next lines dereference the pointer.
    ASSERT_NE(c.bridge_control, nullptr);
    EXPECT_EQ(c.bridge_control->name, "SMBUS-0");
    EXPECT_EQ(c.bridge_control->address_info, "a:1");
    EXPECT_EQ(host.bound_vendor, "QOR Instruments Corporation");
    // The driver is looked up by the system module's model, not by the chassis model KQV20.
    EXPECT_EQ(host.bound_model, "KQE-8426");
    // Instance name and address were both given: the driver is not asked for them.
    EXPECT_EQ(host.driver.get_count_calls, 0);
    EXPECT_EQ(host.driver.get_name_calls, 0);
    // Opening never touches the hardware.
    EXPECT_TRUE(bus.log.empty());
}

TEST_F(OpenChassisTest, SecondOpenOfTheSameChassisLoadsNothing) {
    // Chassis 1 and 2 share serial number S1 and chassis 3 has S2. The table keys records by
    // serial number followed by model, so the first two give one key and the third gives another.
    host.files["pxiesys.ini"] = kqv20_description(1, "S1") + kqv20_description(2, "S1") + kqv20_description(3, "S2");
    EXPECT_EQ(open(1).session, 0);
    EXPECT_EQ(host.binds, 1);
    // Chassis 2 names the same serial number and model: same record, no new binding.
    const auto again = open(2);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.session, 0);
    EXPECT_EQ(open(1).session, 0);
    EXPECT_EQ(host.binds, 1);
    const auto other = open(3);
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.session, 1);
    EXPECT_EQ(host.binds, 2);
    EXPECT_TRUE(bus.log.empty());
}

TEST_F(OpenChassisTest, InitialisedRecordIsNotRebuiltWhenTheFileChanges) {
    host.files["pxiesys.ini"] = kqv20_description();
    ASSERT_EQ(open(1).status, 0);
    // Serves as a marker: rebuilding the record would put the line back to NotReserved and lose a
    // client's reservation.
    table.find(0)->find_line(Segment(1), Line(1))->state = kPXISA_Trig_Reserved;
    std::string edited = kqv20_description();
    // The 7 covers the five characters of 1,2,3 and both quotes. The edited file describes bus 1
    // alone, so a rebuild would also show up as a shorter bus list.
    edited.replace(edited.find("\"1,2,3\""), 7, "\"1\"");
    host.files["pxiesys.ini"] = edited;
    ASSERT_EQ(open(1).status, 0);
    EXPECT_EQ(bus_numbers(0), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(table.find(0)->find_line(Segment(1), Line(1))->state, kPXISA_Trig_Reserved);
}

// Pins which files are asked for and in what order. The reads list includes attempts on files that
// do not exist, as the row with neither file shows.
TEST_F(OpenChassisTest, FileOrder) {
    struct Row {
        const char* what;
        std::map<std::string, std::string> files;
        int status;
        std::vector<std::string> reads;
    };
    const std::string good = kqv20_description();
    // Describes chassis 7 and not chassis 1, so it stands for a file that can be read but lacks
    // the wanted chassis.
    const std::string other = kqv20_description(7);
    // With both files present and neither describing chassis 1, the search ends after two reads; a
    // third read appears in the row where pxisys.ini is missing.
    const Row rows[] = {
        {"pxiesys.ini first", {{"pxiesys.ini", good}, {"pxisys.ini", other}}, 0, {"pxiesys.ini"}},
        {"pxisys.ini when pxiesys.ini is missing", {{"pxisys.ini", good}}, 0, {"pxiesys.ini", "pxisys.ini"}},
        {"pxisys.ini when pxiesys.ini lacks the chassis",
         {{"pxiesys.ini", other}, {"pxisys.ini", good}},
         0,
         {"pxiesys.ini", "pxisys.ini"}},
        {"neither file", {}, -3, {"pxiesys.ini", "pxisys.ini"}},
        {"neither describes it", {{"pxiesys.ini", other}, {"pxisys.ini", other}}, -3, {"pxiesys.ini", "pxisys.ini"}},
        // Only pxiesys.ini exists and lacks the chassis: the second look tries pxisys.ini first.
        {"second look in the other order", {{"pxiesys.ini", other}}, -3, {"pxiesys.ini", "pxisys.ini", "pxiesys.ini"}},
    };
    for (const auto& row : rows) {
        FakeHost h;
        h.smbus = test::FakeSmbus::entry();
        h.files = row.files;
        ChassisTable t;
        const auto r = open_chassis(t, h, 1);
        EXPECT_EQ(r.status, row.status) << row.what;
        EXPECT_EQ(r.session, row.status == 0 ? 0 : -1) << row.what;
        EXPECT_EQ(h.reads, row.reads) << row.what;
        if (row.status != 0) {
            // A chassis that is not found must not take a table position, since positions are
            // session numbers and are never reused.
            EXPECT_EQ(t.size(), 0u) << row.what;
            EXPECT_EQ(h.binds, 0) << row.what;
        }
    }
}

TEST_F(OpenChassisTest, MissingIdentityFails) {
    // The erase below removes the first match only. The slot's vendor line has the same text as
    // another one, so it gets its own step after the loop.
    const char* keys[] = {"Vendor = \"QOR Instruments Corporation\"\n", "Model = \"KQV20\"\n",
                          "Model = \"KQE-8426\"\n"};
    for (const char* key : keys) {
        std::string text = kqv20_description();
        text.erase(text.find(key), std::strlen(key));
        FakeHost h;
        h.files["pxisys.ini"] = text;
        ChassisTable t;
        EXPECT_EQ(open_chassis(t, h, 1).status, PXISA_TRIG_INVALID) << key;
        EXPECT_EQ(h.binds, 0);
    }
    // The slot-1 vendor is the first Vendor of its section.
    std::string text = kqv20_description();
    // The section header is part of the search text, so the replacement hits the vendor of slot 1
    // and not an earlier identical line.
    const std::string slot_vendor = "[Chassis1Slot1]\nVendor = \"QOR Instruments Corporation\"\n";
    text.replace(text.find(slot_vendor), slot_vendor.size(), "[Chassis1Slot1]\n");
    FakeHost h;
    h.files["pxisys.ini"] = text;
    ChassisTable t;
    EXPECT_EQ(open_chassis(t, h, 1).status, PXISA_TRIG_INVALID);
}

// These failures come once the identity is known and a driver is looked up. The session must stay
// unknown to find, yet a later attempt must be able to finish the same record.
TEST_F(OpenChassisTest, FailuresAfterTheRecordExistLeaveItUnusable) {
    struct Row {
        const char* what;
        bool registered;
        int get_name_status;
        std::string vendor_line;
        std::string slot1_extra;
    };
    // The first and third rows supply both InstanceName and AddressInfo, so a failing GetName
    // cannot be the cause. The second leaves them out, which forces the GetName call that returns
    // -4. In the third, blanks outside quotes are dropped, so the vendor reads as
    // QORInstrumentsCorporation.
    const Row rows[] = {
        {"no driver registered", false, 0, "", "InstanceName=\"x\"\nAddressInfo=\"y\"\n"},
        {"GetName fails", true, -4, "", ""},
        {"unquoted vendor loses its blanks", true, 0, "Vendor = QOR Instruments Corporation\n",
         "InstanceName=\"x\"\nAddressInfo=\"y\"\n"},
    };
    for (const auto& row : rows) {
        FakeHost h;
        h.smbus = test::FakeSmbus::entry();
        h.driver_registered = row.registered;
        h.driver.get_name_status = row.get_name_status;
        std::string text = kqv20_description(1, "S1", row.slot1_extra);
        if (!row.vendor_line.empty()) {
            const std::string q = "Vendor = \"QOR Instruments Corporation\"\n";
            text.replace(text.find(q), q.size(), row.vendor_line);
        }
        h.files["pxiesys.ini"] = text;
        ChassisTable t;
        EXPECT_EQ(open_chassis(t, h, 1).status, PXISA_TRIG_INVALID) << row.what;
        EXPECT_EQ(t.find(0), nullptr) << row.what;
        // The next attempt starts over and binds again.
        EXPECT_EQ(open_chassis(t, h, 1).status, PXISA_TRIG_INVALID) << row.what;
        // One bind per attempt: a failed open is not remembered, or a driver installed later would
        // go unnoticed until the service restarts.
        EXPECT_EQ(h.binds, 2) << row.what;
        // Once the cause is gone the same chassis opens.
        h.driver_registered = true;
        // Clears the possible causes together, whichever one the row used.
        h.driver.get_name_status = 0;
        h.files["pxiesys.ini"] = kqv20_description(1, "S1", row.slot1_extra);
        const auto r = open_chassis(t, h, 1);
        EXPECT_EQ(r.status, 0) << row.what;
        ASSERT_NE(t.find(r.session), nullptr) << row.what;
    }
}

TEST_F(OpenChassisTest, ModuleNameComesFromTheDriverWhenEitherTextIsMissing) {
    // Neither text, the name alone, the address alone: one missing text is enough to ask the
    // driver for both.
    const char* extras[] = {"", "InstanceName = \"mine\"\n", "AddressInfo = \"mine\"\n"};
    for (const char* extra : extras) {
        FakeHost h;
        h.smbus = test::FakeSmbus::entry();
        h.files["pxiesys.ini"] = kqv20_description(1, "S1", extra);
        ChassisTable t;
        ASSERT_EQ(open_chassis(t, h, 1).status, 0) << extra;
        EXPECT_EQ(h.driver.get_count_calls, 1);
        EXPECT_EQ(h.driver.get_name_calls, 1);
        // There was a single GetName call and its index was 1, so modules are numbered from 1, not
        // 0.
        EXPECT_EQ(h.driver.last_index, 1);
        EXPECT_TRUE(h.driver.buffers_empty_at_call);
        EXPECT_EQ(h.driver.last_vendor, "QOR Instruments Corporation");
        EXPECT_EQ(h.driver.last_model, "KQE-8426");
        // Both texts are replaced, even the one the file gave.
        EXPECT_EQ(t.find(0)->bridge_control->name, "SMBUS-0") << extra;
        // The earlier test got a:1 from the file, so this address can only have come from the
        // driver; a leftover "mine" would show that the texts had been mixed.
        EXPECT_EQ(t.find(0)->bridge_control->address_info, "pci:0:31:3") << extra;
    }
}

TEST_F(OpenChassisTest, TriggerBusLists) {
    // Unquoted commas split the entry into several values and the first alone is used, hence {1}.
    // In "2, 1, 2, 0, x" the file order is kept, the second 2 is dropped as a repeat, 0 is below
    // 1, and x has no digits and so reads as 0, which leaves {2, 1}.
    const std::pair<const char*, std::vector<int>> rows[] = {
        {"TriggerBusList = 1,2,3", {1}},
        {"TriggerBusList = \"1,2,3\"", {1, 2, 3}},
        {"TriggerBusList = \"2, 1, 2, 0, x\"", {2, 1}},
        {"TriggerBusList = \"-1,3\"", {3}},
    };
    for (const auto& [line, expected] : rows) {
        std::string text = kqv20_description();
        const std::string q = "TriggerBusList = \"1,2,3\"";
        text.replace(text.find(q), q.size(), line);
        FakeHost h;
        h.smbus = test::FakeSmbus::entry();
        h.files["pxiesys.ini"] = text;
        ChassisTable t;
        ASSERT_EQ(open_chassis(t, h, 1).status, 0) << line;
        std::vector<int> got;
        for (const auto& b : t.find(0)->segments) got.push_back(b.segment.number());
        EXPECT_EQ(got, expected) << line;
    }
}

// A chassis whose description names no usable bus still opens; its session names it from then on.
TEST_F(OpenChassisTest, NoTriggerBusesStillGivesAKnownSession) {
    std::string text = kqv20_description();
    const std::string q = "TriggerBusList = \"1,2,3\"";
    // Bus number 0 is below 1 and is dropped, which leaves the record without segments.
    text.replace(text.find(q), q.size(), "TriggerBusList = \"0\"");
    host.files["pxiesys.ini"] = text;
    EXPECT_EQ(open(1).status, 0);
    ASSERT_NE(table.find(0), nullptr);
    EXPECT_TRUE(table.find(0)->segments.empty());
    EXPECT_EQ(open(1).status, 0);
    EXPECT_EQ(host.binds, 1) << "initialised once, like any other chassis";
}

// Names five bridges although the rows describe two at most, so listed bridges without a section
// must be passed over. InstanceName and AddressInfo are given, which keeps the driver's naming out
// of these cases.
std::string bridge_chassis(const std::string& bridges) {
    return "[Chassis1]\nVendor=\"QOR Instruments Corporation\"\nModel=KQV20\nSerialNumber=1\n"
           "TriggerBusList=\"1,2,3\"\nTriggerBridgeList=\"1,2,3,4,5\"\n"
           "[Chassis1Slot1]\nVendor=V\nModel=M\nInstanceName=n\nAddressInfo=a\n" +
           bridges;
}

TEST_F(OpenChassisTest, BridgeSectionsAndLineMappings) {
    struct Row {
        const char* what;
        std::string sections;
        // The key is the destination (segment, line); the value lists the lines that can drive it.
        std::map<std::pair<int, int>, Sources> expected;  // non-empty lines only
    };
    const std::string map1 = "[Chassis1LineMappingSpec1]\nPXI_TRIG3=\"3,9,-1\"\n";
    const Row rows[] = {
        {"pieces outside 0..7 are ignored",
         "[Chassis1TriggerBridge1]\nSourceTriggerBus=1\nDestinationTriggerBus=2\n"
         "LineMappingSpec=1\n" +
             map1,
         {{{2, 3}, {{1, 3}}}}},
        {"destination not a trigger bus",
         "[Chassis1TriggerBridge1]\nSourceTriggerBus=1\nDestinationTriggerBus=4\n"
         "LineMappingSpec=1\n" +
             map1,
         {}},
        {"mapping number below 1",
         "[Chassis1TriggerBridge1]\nSourceTriggerBus=1\nDestinationTriggerBus=2\n"
         "LineMappingSpec=0\n[Chassis1LineMappingSpec0]\nPXI_TRIG3=\"3\"\n",
         {}},
        {"source below 1",
         "[Chassis1TriggerBridge1]\nSourceTriggerBus=0\nDestinationTriggerBus=2\n"
         "LineMappingSpec=1\n" +
             map1,
         {}},
        {"source bus is not checked",
         "[Chassis1TriggerBridge1]\nSourceTriggerBus=9\nDestinationTriggerBus=2\n"
         "LineMappingSpec=1\n" +
             map1,
         {{{2, 3}, {{9, 3}}}}},
        {"one source line feeds several lines, repeats kept",
         "[Chassis1TriggerBridge1]\nSourceTriggerBus=1\nDestinationTriggerBus=2\n"
         "LineMappingSpec=1\n[Chassis1TriggerBridge2]\nSourceTriggerBus=1\n"
         "DestinationTriggerBus=2\nLineMappingSpec=1\n"
         "[Chassis1LineMappingSpec1]\nPXI_TRIG0=\"0,7\"\n",
         {{{2, 0}, {{1, 0}, {1, 0}}}, {{2, 7}, {{1, 0}, {1, 0}}}}},
        {"unquoted list maps only its first line",
         "[Chassis1TriggerBridge1]\nSourceTriggerBus=1\nDestinationTriggerBus=2\n"
         "LineMappingSpec=1\n[Chassis1LineMappingSpec1]\nPXI_TRIG1=1,2\n",
         {{{2, 1}, {{1, 1}}}}},
    };
    for (const auto& row : rows) {
        FakeHost h;
        h.smbus = test::FakeSmbus::entry();
        h.files["pxiesys.ini"] = bridge_chassis(row.sections);
        ChassisTable t;
        ASSERT_EQ(open_chassis(t, h, 1).status, 0) << row.what;
        // Collects the lines that have a source, so a mapping on an unexpected line fails the
        // comparison just as a missing one does.
        std::map<std::pair<int, int>, Sources> got;
        for (const auto& b : t.find(0)->segments)
            for (const auto& l : b.lines)
                if (!l.allowed_sources.empty())
                    got[{l.segment.number(), l.line.number()}] = numbers_of(l.allowed_sources);
        EXPECT_EQ(got, row.expected) << row.what;
    }
}

// The reader does not skip lines that start with a semicolon: text between the last key and the
// next header keeps [Chassis1] from being found, so the open fails.
TEST_F(OpenChassisTest, CommentBeforeTheChassisSectionHidesIt) {
    host.files["pxiesys.ini"] = "[Other]\nk=v\n; written by the resource manager\n" + kqv20_description();
    EXPECT_EQ(open(1).status, PXISA_TRIG_INVALID);
}

TEST_F(OpenChassisTest, Utf16DescriptionIsRead) {
    const std::string text = kqv20_description();
    std::string wide = "\xFF\xFE";
    // Follows each byte with a zero byte, which is little-endian UTF-16 for ASCII text and matches
    // the FF FE mark: C becomes 43 00.
    for (char c : text) wide += std::string{c, '\0'};
    host.files["pxiesys.ini"] = wide;
    ASSERT_EQ(open(1).status, 0);
    EXPECT_EQ(bus_numbers(0), (std::vector<int>{1, 2, 3}));
}

TEST(ChassisTable, SessionsNameOnlyInitialisedRecords) {
    ChassisTable t;
    EXPECT_EQ(t.find(0), nullptr);
    const auto a = t.find_or_create("S1KQV20");
    const auto b = t.find_or_create("S2KQV20");
    EXPECT_EQ(a.session, 0);
    EXPECT_EQ(b.session, 1);
    // The pointer must still match after a second record was added; the table holds records
    // through unique_ptr, so growing the vector does not move them.
    EXPECT_EQ(t.find_or_create("S1KQV20").record, a.record);
    EXPECT_EQ(t.find(0), nullptr);  // not initialised yet
    a.record->add_segment(Segment(1));
    EXPECT_EQ(t.find(0), nullptr) << "buses alone do not open a record";
    a.record->opened = true;
    // Session 1 exists but was never opened, 2 is just past the end, and the rest check that
    // negative and very large numbers are refused before they are used as an index.
    for (int s : {-1, 1, 2, 1 << 30, INT32_MIN}) EXPECT_EQ(t.find(s), nullptr) << s;
    EXPECT_EQ(t.find(0), a.record);
    EXPECT_EQ(a.record->find_line(Segment(1), Line(8)), nullptr);
    EXPECT_EQ(a.record->find_line(Segment(1), Line(-1)), nullptr);
    EXPECT_EQ(a.record->find_line(Segment(2), Line(0)), nullptr);
    // 7 is the highest of the eight lines, next to the refused 8 and -1 above; segment 2 was
    // refused because it was never added.
    EXPECT_EQ(a.record->find_line(Segment(1), Line(7))->line, Line(7));
}

}  // namespace
}  // namespace qor::svc
