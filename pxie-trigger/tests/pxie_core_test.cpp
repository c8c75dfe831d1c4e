// The trigger operations on an in-memory table and a simulated set of chassis with bridge registers.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "pxie_fakes.h"
#include "sessions_core.h"

namespace qor::pxie {
namespace {

// A (segment, line) pair handed over in the wrong order must not compile.
static_assert(
    !std::is_invocable_v<decltype(&TriggerManager::SetRoute), TriggerManager&, int32_t, Line, Segment, Segment, Line>);
// This accepting case keeps the refusal above meaningful: if SetRoute gained or lost a parameter,
// the negated check alone would still pass.
static_assert(
    std::is_invocable_v<decltype(&TriggerManager::SetRoute), TriggerManager&, int32_t, Segment, Line, Segment, Line>);
// Raw integers must not convert implicitly to Segment or Line; otherwise swapped arguments would
// compile again.
static_assert(!std::is_invocable_v<decltype(&TriggerManager::ClearRoute), TriggerManager&, int32_t, int32_t, int32_t>);

constexpr char kQor[] = "QOR Instruments Corporation";

// Drives a TriggerManager over a process copy, an in-memory store and simulated chassis. Tests act
// through tm, then look at the stored bytes through record() and snapshot(), and at bridge traffic
// through hw.writes. Assertions on table instead concern the process's own copy, which serves when
// the store cannot be read.
class PxieCore : public ::testing::Test {
protected:
    // Chassis 1 and 3 have the model that can route, chassis 2 one that only reserves. Chassis 7
    // and 8 are refused as not supported for their vendor and model, and 9 as invalid for its
    // empty vendor. Changing a model string here changes which branch many tests take.
    void SetUp() override {
        hw.add(1, {kQor, "KQV20A", "SN1"});
        hw.add(2, {kQor, "KQV11A", "SN2"});
        hw.add(3, {kQor, "KQV20A", "SN3"});
        hw.add(7, {"Another Maker", "KQV20A", "SN7"});
        hw.add(8, {kQor, "KQV30A", "SN8"});
        hw.add(9, {"", "KQV20A", "SN9"});
        // All four bridge bytes at 0xFF mean that no line is passed between segments, so an
        // expected value such as 0xF7 shows just the bits a call cleared.
        for (int c = 1; c <= 3; ++c) hw.registers["bus" + std::to_string(c)] = {0xFF, 0xFF, 0xFF, 0xFF};
    }
    // The output starts as a junk number, so a call that reports success without writing the
    // session is noticed by the caller's checks. EXPECT is used because ASSERT cannot appear in a
    // function that returns a value.
    int32_t open(int32_t chassis, const char* label) {
        int32_t s = static_cast<int32_t>(0xdeadbeef);
        int32_t status = tm.OpenChassis(chassis, label, &s);
        EXPECT_EQ(status, PXISA_TRIG_SUCCESS) << chassis << " " << label;
        return s;
    }
    struct Info {
        int32_t status, state, source_segment, source_line;
        std::string label;
    };
    // The outputs are primed with junk and the label buffer has four spare bytes, so missing
    // writes and overruns both show. Building r.label needs a terminator inside the buffer after a
    // refusal too, since the fill is 0xCC and not zero.
    Info info(int32_t session, int32_t segment, int32_t line) {
        Info r{};
        int32_t values[3] = {int32_t(0xdeadbeef), int32_t(0xdeadbeef), int32_t(0xdeadbeef)};
        char label[kLabelOutput + 4];
        memset(label, 0xCC, sizeof label);
        r.status =
            tm.GetLineInformation(session, Segment(segment), Line(line), &values[0], &values[1], &values[2], label);
        EXPECT_EQ(static_cast<unsigned char>(label[kLabelOutput]), 0xCC) << "label output overran";
        r.state = values[0];
        r.source_segment = values[1];
        r.source_line = values[2];
        r.label = label;
        return r;
    }
    // The explicit length keeps embedded zero bytes, so two snapshots are equal only if the whole
    // record array is equal. An empty table therefore equals a string of that many zero
    // characters.
    std::string snapshot() const {
        return std::string(reinterpret_cast<const char*>(store.records), sizeof store.records);
    }
    // Refers to the live store and not to table, so a change made by another manager over the same
    // store is visible here.
    const TrigChassisInfo& record(int index) const { return store.records[index]; }

    TrigMgrInfo table{};
    MemoryStore store;
    FakeHardware hw;
    // Must stay declared after table, store and hw: members are initialised in declaration order
    // and destroyed in reverse, and tm works on those three.
    TriggerManager tm{table, store, hw};
};

// ---- Sessions

TEST_F(PxieCore, SessionsAreSharedPerLabelAndChassisAndNumberedUpward) {
    EXPECT_EQ(open(1, "alpha"), 1);
    EXPECT_EQ(open(1, "alpha"), 1);
    EXPECT_EQ(open(1, "beta"), 2);
    // A session belongs to the pair of chassis and label, so the same label on a second chassis
    // takes the next number.
    EXPECT_EQ(open(2, "alpha"), 3);
    EXPECT_EQ(open(3, "gamma"), 4);
    // Another process's manager over the same driver table sees the same numbers.
    TrigMgrInfo other_table{};
    // Starts from a zeroed copy, so it can find "beta" as 2 only by reading the shared store.
    TriggerManager other(other_table, store, hw);
    int32_t s = 0;
    ASSERT_EQ(other.OpenChassis(1, "beta", &s), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(s, 2);
    // The highest number in the table is 4, on a different chassis, so the next one is 5:
    // numbering spans the records.
    ASSERT_EQ(other.OpenChassis(1, "delta", &s), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(s, 5);

    EXPECT_EQ(int32_t(record(0).nChassisId), 1);
    EXPECT_EQ(record(0).ucModelFlag, 1);
    EXPECT_STREQ(record(0).szChassisId, "1");
    EXPECT_STREQ(record(0).szSerialNumber, "SN1");
    EXPECT_STREQ(record(0).szContModel, "KQC1");
    // Records are filled in the order in which chassis are first opened, so record 1 is chassis 2,
    // which cannot route.
    EXPECT_EQ(record(1).ucModelFlag, 0);
    EXPECT_EQ(record(0).ucClientSize, 1) << "only the first open of a record counts while the device is open";
}

TEST_F(PxieCore, OpenChassisRefusals) {
    open(1, "keep");
    const std::string before = snapshot();
    // A label field has 40 bytes including its terminator: 39 characters are the longest that fit,
    // 40 are refused and not cut short.
    const std::string long_label(40, 'x');
    const std::string longest_label(39, 'y');
    struct Case {
        int32_t chassis;
        const char* label;
        bool null_session;
        int32_t expected;
    } cases[] = {
        {0, "a", false, PXISA_TRIG_INVALID},       {-1, "a", false, PXISA_TRIG_INVALID},
        {1, nullptr, false, PXISA_TRIG_INVALID},   {1, "", false, PXISA_TRIG_INVALID},
        {1, "a", true, PXISA_TRIG_INVALID},        {1, long_label.c_str(), false, PXISA_TRIG_INVALID},
        {9, "a", false, PXISA_TRIG_INVALID},       {4, "a", false, PXISA_TRIG_INVALID},  // no Vendor at all
        {7, "a", false, PXISA_TRIG_NOT_SUPPORTED}, {8, "a", false, PXISA_TRIG_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        int32_t s = 0;
        EXPECT_EQ(tm.OpenChassis(c.chassis, c.label, c.null_session ? nullptr : &s), c.expected)
            << c.chassis << " " << (c.label ? c.label : "(null)");
        // Compared after each case, so the row that leaked a change is the one reported.
        EXPECT_EQ(snapshot(), before) << "a refused open changed the table";
    }
    // The number is 2, directly after "keep", so none of the refused opens used one up.
    EXPECT_EQ(open(1, longest_label.c_str()), 2);
    EXPECT_STREQ(record(0).clients[1].szClientLabel, longest_label.c_str());
}

TEST_F(PxieCore, CloseKeepsTheSessionAndItsLines) {
    int32_t s = open(1, "alpha");
    ASSERT_EQ(tm.SetReservation(s, Segment(2), Line(5), 1), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(tm.CloseChassis(s), PXISA_TRIG_SUCCESS);
    // Closing only marks the slot. Its number, label and line states stay, which is what lets the
    // same label resume later.
    EXPECT_EQ(record(0).clients[0].ucDisconnect, 1);
    EXPECT_EQ(record(0).ucClientSize, 0);
    // A closed session is told apart from an unknown one, which gets PXISA_TRIG_INVALID.
    // ClearAllRoutesAndReservations is the operation that still accepts it.
    EXPECT_EQ(tm.CloseChassis(s), PXISA_TRIG_SESSION_CLOSED);
    EXPECT_EQ(tm.SetReservation(s, Segment(2), Line(6), 1), PXISA_TRIG_SESSION_CLOSED);
    EXPECT_EQ(tm.SetRoute(s, Segment(1), Line(5), Segment(2), Line(5)), PXISA_TRIG_SESSION_CLOSED);
    EXPECT_EQ(tm.ClearRoute(s, Segment(2), Line(5)), PXISA_TRIG_SESSION_CLOSED);
    EXPECT_EQ(info(s, 2, 5).status, PXISA_TRIG_SESSION_CLOSED);

    int32_t other = open(1, "beta");
    Info i = info(other, 2, 5);
    EXPECT_EQ(i.state, kPXISA_Trig_Reserved);
    EXPECT_EQ(i.label, "alpha") << "a closed session's line still shows its label";

    // Reopening finds the marked slot by its label and clears the mark, so the old number comes
    // back with its reservations.
    EXPECT_EQ(open(1, "alpha"), s);
    EXPECT_EQ(record(0).clients[0].ucDisconnect, 0);
    EXPECT_EQ(record(0).clients[0].ucLineStatus[1][5], kPXISA_Trig_Reserved);
    // The answer is ALREADY_RESERVED and not OTHER_LABEL: the reopened session still counts as the
    // holder.
    EXPECT_EQ(tm.SetReservation(s, Segment(2), Line(5), 1), PXISA_TRIG_ALREADY_RESERVED);
}

TEST_F(PxieCore, UnknownSessionsAreRefusedByEveryOperation) {
    open(1, "alpha");
    const std::string before = snapshot();
    // Zero matters most here, because unused slots hold session number 0 and a plain search would
    // match one. 2 is just past the only session given out; 255 is the highest number that can be
    // given out and 256 the first beyond it.
    for (int32_t s : {0, -1, 2, 255, 256, 60944}) {
        int32_t state = 0, seg = 0, line = 0, failed = 99;
        char label[kLabelOutput] = "x";
        const int32_t segs[] = {1}, lines[] = {0};
        EXPECT_EQ(tm.CloseChassis(s), PXISA_TRIG_INVALID) << s;
        EXPECT_EQ(tm.SetReservation(s, Segment(1), Line(0), 1), PXISA_TRIG_INVALID) << s;
        EXPECT_EQ(tm.SetReservationMultiple(s, 1, segs, lines, &failed), PXISA_TRIG_INVALID) << s;
        // The index is -1 when no single element is to blame, which keeps it distinct from element
        // 0.
        EXPECT_EQ(failed, -1);
        EXPECT_EQ(tm.SetRoute(s, Segment(1), Line(0), Segment(2), Line(0)), PXISA_TRIG_INVALID) << s;
        EXPECT_EQ(tm.ClearRoute(s, Segment(1), Line(0)), PXISA_TRIG_INVALID) << s;
        EXPECT_EQ(tm.GetLineInformation(s, Segment(1), Line(0), &state, &seg, &line, label), PXISA_TRIG_INVALID) << s;
        // The label was primed with "x", so this shows that a refused query empties it.
        EXPECT_STREQ(label, "");
        EXPECT_EQ(tm.ClearAllRoutesAndReservations(s), PXISA_TRIG_INVALID) << s;
    }
    EXPECT_EQ(snapshot(), before);
}

// Another process's table may hold a session number twice: every operation takes its first slot,
// in record order and then slot order (the records are searched in groups; cases cross them).
TEST_F(PxieCore, ASessionStoredTwiceIsItsFirstSlot) {
    struct Slot {
        int chassis, client;
    };
    // The positions cover a first slot, a last slot and later records. The last one stops at slot
    // 28 because its twin must still fit in record 9, the last there is.
    const Slot firsts[] = {{0, 0}, {0, 29}, {4, 29}, {5, 0}, {9, 28}};
    constexpr int32_t kSession = 17;
    for (const Slot& first : firsts) {
        SCOPED_TRACE(testing::Message() << "first at " << first.chassis << "/" << first.client);
        // The duplicates are planted straight into the store, since OpenChassis would not hand out
        // a number twice. Clearing first keeps the previous round's pair from being found.
        for (TrigChassisInfo& r : store.records) r = TrigChassisInfo{};
        const bool same_record = first.client + 1 < TRIGMGR_MAX_CLIENTS;
        // The twin sits in the very next position: {0, 0} gives {0, 1}, while the last slot of
        // record 0 gives {1, 0}. A search that left slot order or record order would pick it.
        const Slot second{same_record ? first.chassis : first.chassis + 1, same_record ? first.client + 1 : 0};
        for (const auto& [slot, label] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
            TrigChassisInfo& r = store.records[slot.chassis];
            r.nChassisId = slot.chassis + 1;
            r.clients[slot.client].nSession = kSession;
            strcpy(r.clients[slot.client].szClientLabel, label);
        }
        ASSERT_EQ(tm.SetReservation(kSession, Segment(3), Line(5), 1), PXISA_TRIG_SUCCESS);
        EXPECT_EQ(record(first.chassis).clients[first.client].ucLineStatus[2][5], kPXISA_Trig_Reserved);
        EXPECT_EQ(record(second.chassis).clients[second.client].ucLineStatus[2][5], kPXISA_Trig_NotReserved);
        // The record's own line array is shared by its slots, so it shows the reservation for both
        // when they lie in one record. With the twin in the next record, that record must stay
        // untouched.
        EXPECT_EQ(record(second.chassis).ucLineStatus[2][5],
                  same_record ? kPXISA_Trig_Reserved : kPXISA_Trig_NotReserved);
        EXPECT_EQ(info(kSession, 3, 5).label, "first");
    }
}

TEST_F(PxieCore, FullTablesRecordNothing) {
    // Distinct labels on one chassis each take a slot, until the record has no free one.
    for (int i = 0; i < TRIGMGR_MAX_CLIENTS; ++i) open(1, ("c" + std::to_string(i)).c_str());
    std::string before = snapshot();
    int32_t s = 0;
    EXPECT_EQ(tm.OpenChassis(1, "one-too-many", &s), PXISA_TRIG_NOT_SUPPORTED);
    EXPECT_EQ(snapshot(), before);

    // Ten chassis records taken by other chassis: an eleventh chassis finds no record.
    for (int c = 10; c < 19; ++c) {
        hw.add(c, {kQor, "KQV11A", "S" + std::to_string(c)});
        open(c, "x");
    }
    // The model is a supported one, so the lack of a free record is the only reason left for the
    // refusal.
    hw.add(30, {kQor, "KQV11A", "S30"});
    before = snapshot();
    EXPECT_EQ(tm.OpenChassis(30, "x", &s), PXISA_TRIG_NOT_SUPPORTED);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PxieCore, SessionNumbersRunOutAt255) {
    int32_t last = 0;
    for (int i = 0; i < kMaxSession; ++i) {
        // One record cannot hold 255 sessions, so they are spread over consecutive chassis. With
        // 30 slots to a record, i = 250 falls on chassis 10 + 250 / 30 = 18.
        int32_t chassis = 10 + i / TRIGMGR_MAX_CLIENTS;
        hw.add(chassis, {kQor, "KQV11A", "S"});
        last = open(chassis, ("c" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(last, kMaxSession);
    const std::string before = snapshot();
    int32_t s = 0;
    // Chassis 18 is only partly filled at this point, so the refusal comes from the numbers
    // running out and not from a full record.
    EXPECT_EQ(tm.OpenChassis(18, "fresh", &s), PXISA_TRIG_NOT_SUPPORTED);
    EXPECT_EQ(snapshot(), before);
    // Label "c250" was the 251st open. Looking up an existing label must come before the check for
    // a free number.
    EXPECT_EQ(open(18, "c250"), 251) << "an existing label still finds its number";
}

TEST_F(PxieCore, WithoutTheDeviceTheProcessCopyServesRepeatedOpens) {
    store.open = false;
    int32_t a = open(1, "alpha");
    // The header count matters only in this mode: a successful read from the driver sets it back
    // to zero.
    EXPECT_EQ(table.gs_vtChassiSize, 1);
    EXPECT_EQ(open(1, "alpha"), a);
    EXPECT_EQ(open(1, "beta"), a + 1);
    // Without the device all three opens are counted, whereas with it only the first open of the
    // record is.
    EXPECT_EQ(table.chassis[0].ucClientSize, 3);
    EXPECT_EQ(int32_t(table.chassis[1].nChassisId), 0) << "the chassis was recorded once";
    EXPECT_EQ(tm.SetReservation(a, Segment(1), Line(1), 1), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(table.chassis[0].ucLineStatus[0][1], kPXISA_Trig_Reserved);
}

TEST_F(PxieCore, OpenReadsTheBridgeBytesOfARoutingChassis) {
    hw.registers["bus1"] = {0x12, 0x34, 0x56, 0x78};
    // Chassis 2 gets the same register values, so the zeros expected in its record prove that they
    // were not read, not that there was nothing to read.
    hw.registers["bus2"] = {0x12, 0x34, 0x56, 0x78};
    open(1, "a");
    open(2, "a");
    // The four register bytes are direction and enable of the first bridge, then direction and
    // enable of the second.
    EXPECT_EQ(record(0).uBD0, 0x12);
    EXPECT_EQ(record(0).uBE0, 0x34);
    EXPECT_EQ(record(0).uBD1, 0x56);
    EXPECT_EQ(record(0).uBE1, 0x78);
    // The OR is zero only if all four bytes are zero.
    EXPECT_EQ(record(1).uBD0 | record(1).uBE0 | record(1).uBD1 | record(1).uBE1, 0);
}

// Without a bound driver the register accesses are skipped and the table goes on as if they were
// made, from the stored bytes.
TEST_F(PxieCore, WithoutADriverRoutesWorkOnTheStoredBytes) {
    hw.without_driver(3);
    int32_t s = open(3, "a");
    // The AND is 0xFF only if all four bytes are 0xFF.
    EXPECT_EQ(record(0).uBD0 & record(0).uBE0 & record(0).uBD1 & record(0).uBE1, 0xFF);
    // Both copies get the values, so that a read from the store does not undo the change. The bits
    // differ between the two bytes so that a mix-up of direction and enable shows.
    table.chassis[0].uBD0 = store.records[0].uBD0 = 0xA0;
    table.chassis[0].uBE0 = store.records[0].uBE0 = 0x1F;
    ASSERT_EQ(tm.SetReservation(s, Segment(2), Line(4), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetRoute(s, Segment(1), Line(4), Segment(2), Line(4)), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(record(0).uBD0, 0xA0);
    EXPECT_EQ(record(0).uBE0, 0x0F);
    EXPECT_EQ(info(s, 2, 4).source_segment, 1);
    ASSERT_EQ(tm.ClearRoute(s, Segment(2), Line(4)), PXISA_TRIG_SUCCESS);
    // Clearing sets the bit again in both bytes: 0xA0 | 0x10 = 0xB0 and 0x0F | 0x10 = 0x1F. The
    // other bits must survive.
    EXPECT_EQ(record(0).uBD0, 0xB0);
    EXPECT_EQ(record(0).uBE0, 0x1F);
    EXPECT_TRUE(hw.writes.empty());
}

// A bound driver whose bus fails: no byte of a failed read is stored, and nothing is built on it.
TEST_F(PxieCore, FailedBridgeReadsFailTheCallAndStoreNothing) {
    hw.fail_reads = true;
    int32_t s = static_cast<int32_t>(0xdeadbeef);
    EXPECT_EQ(tm.OpenChassis(1, "a", &s), kBusFailure);
    // Neither a record nor a session number may remain, or a later open would find the chassis
    // with bytes that were never read.
    EXPECT_EQ(snapshot(), std::string(sizeof store.records, '\0')) << "a chassis whose bridges did not answer";
    hw.fail_reads = false;
    s = open(1, "a");
    ASSERT_EQ(tm.SetReservation(s, Segment(2), Line(4), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetReservation(s, Segment(3), Line(4), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetRoute(s, Segment(1), Line(4), Segment(2), Line(4)), PXISA_TRIG_SUCCESS);
    hw.fail_reads = true;
    // Empties the log after the good route, so that a write seen below belongs to a failing call.
    hw.writes.clear();
    const std::string before = snapshot();
    EXPECT_EQ(tm.SetRoute(s, Segment(2), Line(4), Segment(3), Line(4)), kBusFailure);
    EXPECT_EQ(tm.ClearRoute(s, Segment(2), Line(4)), kBusFailure);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(s), kBusFailure);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(hw.writes.empty());
    hw.fail_reads = false;
    // The same call succeeds once the bus answers, so the failure left the route recorded and the
    // operation can be repeated.
    EXPECT_EQ(tm.ClearRoute(s, Segment(2), Line(4)), PXISA_TRIG_SUCCESS);
}

// ---- Reservations

TEST_F(PxieCore, ReserveQueryAndRelease) {
    int32_t a = open(1, "alpha");
    int32_t b = open(1, "beta");
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(3), 1), PXISA_TRIG_SUCCESS);
    Info i = info(b, 2, 3);
    EXPECT_EQ(i.status, PXISA_TRIG_SUCCESS);
    EXPECT_EQ(i.state, kPXISA_Trig_Reserved);
    EXPECT_EQ(i.label, "alpha");
    // Source 0, 0 means that the line is not driven through a bridge; real segments start at 1.
    EXPECT_EQ(i.source_segment, 0);
    EXPECT_EQ(i.source_line, 0);
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(3), 1), PXISA_TRIG_ALREADY_RESERVED);
    // The single call tells the caller's own line from someone else's. SetReservationMultiple
    // answers ALREADY_RESERVED for both.
    EXPECT_EQ(tm.SetReservation(b, Segment(2), Line(3), 1), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(tm.SetReservation(b, Segment(2), Line(3), 0), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(4), 0), PXISA_TRIG_NOT_RESERVED);
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(3), 0), PXISA_TRIG_SUCCESS);
    i = info(a, 2, 3);
    EXPECT_EQ(i.state, kPXISA_Trig_NotReserved);
    EXPECT_EQ(i.label, "");
    // A reservation is kept twice, in the record's line array and in the holder's slot. Releasing
    // must clear both, or the slot would go on claiming a free line.
    EXPECT_EQ(record(0).clients[0].ucLineStatus[1][3], kPXISA_Trig_NotReserved);
}

TEST_F(PxieCore, ReleasingARoutedLineIsRefused) {
    int32_t a = open(1, "alpha");
    ASSERT_EQ(tm.SetReservation(a, Segment(2), Line(0), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetRoute(a, Segment(1), Line(0), Segment(2), Line(0)), PXISA_TRIG_SUCCESS);
    // The route has to be cleared first. Releasing straight away would leave the bridge passing a
    // line that nobody holds.
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(0), 0), PXISA_TRIG_ROUTED);
    // For its holder a routed line still counts as reserved, so the answer is ALREADY_RESERVED and
    // not ROUTED.
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(0), 1), PXISA_TRIG_ALREADY_RESERVED);
}

TEST_F(PxieCore, OutOfRangeLinesAndOtherReserveValues) {
    // Uses the chassis that cannot route, which shows that reservations do not depend on bridges.
    int32_t a = open(2, "alpha");
    const std::string before = snapshot();
    struct {
        int32_t segment, line;
    } bad[] = {{0, 0}, {4, 0}, {-1, 3}, {1, -1}, {1, 8}, {3, 100}};
    for (auto& c : bad) {
        EXPECT_EQ(tm.SetReservation(a, Segment(c.segment), Line(c.line), 1), PXISA_TRIG_INVALID)
            << c.segment << "," << c.line;
        EXPECT_EQ(info(a, c.segment, c.line).status, PXISA_TRIG_INVALID);
    }
    // Reserve values other than 0 and 1 are accepted and do nothing: the line is neither taken nor
    // released.
    EXPECT_EQ(tm.SetReservation(a, Segment(1), Line(1), 2), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(tm.SetReservation(a, Segment(1), Line(1), -1), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(snapshot(), before);
    int32_t seg = 0, line = 0;
    // The state output is the one pointer this call insists on.
    EXPECT_EQ(tm.GetLineInformation(a, Segment(1), Line(1), nullptr, &seg, &line, nullptr), PXISA_TRIG_INVALID);
}

TEST(PxieFindDuplicate, Cases) {
    struct Case {
        std::vector<int32_t> segments, lines;
        // Index of the later element of the first pair found, or -1. Two elements are duplicates
        // only if both segment and line agree.
        int32_t expected;
    } cases[] = {
        {{1, 2, 2, 1}, {0, 5, 5, 0}, 3},  // A B B A: element 0 is looked at first
        {{1, 2, 2}, {0, 5, 5}, 2},       {{1, 1, 1}, {0, 1, 2}, -1}, {{1, 2}, {3, 3}, -1}, {{3}, {7}, -1},
        {{1, 1, 1, 1}, {4, 4, 4, 4}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindDuplicateElement(int32_t(c.segments.size()), c.segments.data(), c.lines.data()), c.expected);
}

TEST_F(PxieCore, ReserveMultiple) {
    int32_t a = open(1, "alpha");
    int32_t b = open(1, "beta");
    ASSERT_EQ(tm.SetReservation(b, Segment(3), Line(2), 1), PXISA_TRIG_SUCCESS);
    const std::string before = snapshot();
    std::vector<int32_t> seg17(17), line17(17);
    // Builds 17 valid and distinct pairs, from (1, 0) to (2, 5) at i = 16, so only the count can
    // be what is refused.
    for (int i = 0; i < 17; ++i) seg17[i] = 1 + i % 3, line17[i] = i / 3;
    struct Case {
        std::vector<int32_t> segments, lines;
        int32_t count, status, failed;
    } cases[] = {
        {seg17, line17, 17, PXISA_TRIG_INVALID, -1},
        {{1}, {0}, 0, PXISA_TRIG_INVALID, -1},
        {{1, 2, 2}, {0, 5, 5}, 3, PXISA_TRIG_INVALID, 2},
        {{1, 2, 3}, {0, 5, 2}, 3, PXISA_TRIG_ALREADY_RESERVED, 2},  // held by another session
        {{1, 4, 3}, {0, 5, 2}, 3, PXISA_TRIG_INVALID, 1},
        {{1, 2, 2}, {0, 5, 8}, 3, PXISA_TRIG_INVALID, 2},
    };
    // Elements are judged in order: in {1, 4, 3} the bad segment at index 1 is reported before the
    // held line at index 2. Most cases start with a free, valid element, so storing as it goes
    // would show up in the snapshot.
    for (const Case& c : cases) {
        int32_t failed = 1234;
        EXPECT_EQ(tm.SetReservationMultiple(a, c.count, c.segments.data(), c.lines.data(), &failed), c.status);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(snapshot(), before) << "a refused element must leave the whole call unstored";
    }
    int32_t failed = 1234;
    EXPECT_EQ(tm.SetReservationMultiple(a, 1, nullptr, nullptr, &failed), PXISA_TRIG_INVALID);
    const int32_t segs[] = {1, 2, 3}, lines[] = {0, 5, 7};
    failed = 1234;
    EXPECT_EQ(tm.SetReservationMultiple(a, 3, segs, lines, &failed), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(failed, 1234) << "success leaves the failed index alone";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(info(b, segs[i], lines[i]).label, "alpha");
    // The caller's own line counts as reserved too.
    const int32_t again[] = {1, 1};
    const int32_t again_lines[] = {1, 0};
    // Pair (1, 1) is free and (1, 0) was taken by the call above, so index 1 fails and the free
    // line must not be kept.
    EXPECT_EQ(tm.SetReservationMultiple(a, 2, again, again_lines, &failed), PXISA_TRIG_ALREADY_RESERVED);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(info(a, 1, 1).state, kPXISA_Trig_NotReserved);
    ASSERT_EQ(tm.CloseChassis(a), PXISA_TRIG_SUCCESS);
    // The one array serves as segments and lines, giving the free pair (1, 1), so only the closed
    // session can cause the refusal.
    EXPECT_EQ(tm.SetReservationMultiple(a, 1, again_lines, again_lines, &failed), PXISA_TRIG_SESSION_CLOSED);
}

TEST_F(PxieCore, ClearAllForOneSessionLeavesOthers) {
    int32_t a = open(1, "alpha");
    int32_t b = open(1, "beta");
    ASSERT_EQ(tm.SetReservation(b, Segment(1), Line(6), 1), PXISA_TRIG_SUCCESS);
    for (int32_t seg : {1, 2, 3}) ASSERT_EQ(tm.SetReservation(a, Segment(seg), Line(2), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetRoute(a, Segment(2), Line(2), Segment(3), Line(2)), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.CloseChassis(a), PXISA_TRIG_SUCCESS);
    hw.writes.clear();
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(a), PXISA_TRIG_SUCCESS) << "a closed session may still clear";
    for (int32_t seg : {1, 2, 3}) EXPECT_EQ(info(b, seg, 2).state, kPXISA_Trig_NotReserved);
    EXPECT_EQ(info(b, 1, 6).label, "beta");
    EXPECT_EQ(record(0).clients[1].ucLineStatus[0][6], kPXISA_Trig_Reserved);
    for (auto& row : record(0).clients[0].ucLineStatus)
        for (uint8_t v : row) EXPECT_EQ(v, 0);
    // Both bridges are written back, although only the second carried a route.
    std::vector<FakeHardware::Write> expected = {{"bus1", 0x1C, 0xFF, 0xFF}, {"bus1", 0x1E, 0xFF, 0xFF}};
    EXPECT_EQ(hw.writes, expected);
    EXPECT_EQ(record(0).uBE1, 0xFF);
}

TEST_F(PxieCore, WholeTableClear) {
    int32_t a = open(1, "alpha");
    open(2, "alpha");
    open(3, "gamma");
    ASSERT_EQ(tm.SetReservation(a, Segment(2), Line(1), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetRoute(a, Segment(1), Line(1), Segment(2), Line(1)), PXISA_TRIG_SUCCESS);
    hw.writes.clear();
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), PXISA_TRIG_SUCCESS);
    // Chassis 2 is absent because it has no bridges to program. Chassis 3 is written even though
    // it had no route.
    std::vector<FakeHardware::Write> expected = {
        {"bus1", 0x1C, 0xFF, 0xFF}, {"bus1", 0x1E, 0xFF, 0xFF}, {"bus3", 0x1C, 0xFF, 0xFF}, {"bus3", 0x1E, 0xFF, 0xFF}};
    EXPECT_EQ(hw.writes, expected);
    // The records themselves are wiped and not just their lines, so old session numbers no longer
    // mean anything.
    EXPECT_EQ(snapshot(), std::string(sizeof store.records, '\0'));
    EXPECT_EQ(open(3, "new"), 1) << "numbering starts again";
}

// ---- Routes

TEST_F(PxieCore, RouteDirectionsProgramTheirBridge) {
    struct Case {
        int32_t from, to;
        uint8_t reg, direction, enable;
        int32_t reported_from;
    } cases[] = {
        {1, 2, 0x1C, 0xF7, 0xF7, 1},
        {2, 1, 0x1C, 0xFF, 0xF7, 2},
        {2, 3, 0x1E, 0xF7, 0xF7, 2},
        {3, 2, 0x1E, 0xFF, 0xF7, 3},
    };
    for (const Case& c : cases) {
        hw.registers["bus1"] = {0xFF, 0xFF, 0xFF, 0xFF};
        // Wiping the table in each round puts the chassis back in record 0 and slot 0, which the
        // checks below index directly.
        ASSERT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), PXISA_TRIG_SUCCESS);
        hw.registers["bus1"] = {0xFF, 0xFF, 0xFF, 0xFF};
        int32_t s = open(1, "router");
        // Only the destination has to be reserved by the caller; the source segment is left
        // unreserved here.
        ASSERT_EQ(tm.SetReservation(s, Segment(c.to), Line(3), 1), PXISA_TRIG_SUCCESS);
        hw.writes.clear();
        ASSERT_EQ(tm.SetRoute(s, Segment(c.from), Line(3), Segment(c.to), Line(3)), PXISA_TRIG_SUCCESS)
            << c.from << "->" << c.to;
        ASSERT_EQ(hw.writes.size(), 1u);
        EXPECT_EQ(hw.writes[0], (FakeHardware::Write{"bus1", c.reg, c.direction, c.enable}));
        Info i = info(s, c.to, 3);
        EXPECT_EQ(i.state, kPXISA_Trig_Routed);
        EXPECT_EQ(i.source_segment, c.reported_from);
        EXPECT_EQ(i.source_line, 3);
        EXPECT_EQ(record(0).clients[0].ucLineStatus[c.to - 1][3], kPXISA_Trig_Routed);
        bool bridge0 = c.reg == 0x1C;
        EXPECT_EQ(bridge0 ? record(0).uBD0 : record(0).uBD1, c.direction);
        EXPECT_EQ(bridge0 ? record(0).uBE0 : record(0).uBE1, c.enable);
    }
}

TEST_F(PxieCore, RouteRefusals) {
    int32_t s = open(1, "alpha");
    int32_t other = open(1, "beta");
    int32_t flat = open(2, "alpha");
    ASSERT_EQ(tm.SetReservation(s, Segment(2), Line(3), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetRoute(s, Segment(1), Line(3), Segment(2), Line(3)), PXISA_TRIG_SUCCESS);
    // Segment 1 has to be reserved too, or the first case would be refused as NOT_RESERVED before
    // reaching the rule it is meant to show.
    ASSERT_EQ(tm.SetReservation(s, Segment(1), Line(3), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetReservation(other, Segment(3), Line(4), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetReservation(flat, Segment(2), Line(3), 1), PXISA_TRIG_SUCCESS);
    const std::string before = snapshot();
    hw.writes.clear();
    struct Case {
        int32_t session, from, from_line, to, to_line, expected;
    } cases[] = {
        {s, 2, 3, 1, 3, PXISA_TRIG_NOT_SUPPORTED},  // segment 2 is fed from segment 1
        {s, 1, 2, 2, 3, PXISA_TRIG_NOT_SUPPORTED},  // lines differ
        {flat, 1, 3, 2, 3, PXISA_TRIG_NOT_SUPPORTED}, {s, 0, 3, 2, 3, PXISA_TRIG_INVALID},
        {s, 1, 3, 2, 8, PXISA_TRIG_INVALID},          {s, 2, 5, 1, 5, PXISA_TRIG_NOT_RESERVED},
        {s, 2, 4, 3, 4, PXISA_TRIG_OTHER_LABEL},      {s, 1, 3, 2, 3, PXISA_TRIG_ROUTED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tm.SetRoute(c.session, Segment(c.from), Line(c.from_line), Segment(c.to), Line(c.to_line)),
                  c.expected)
            << c.from << "," << c.from_line << "->" << c.to << "," << c.to_line;
    EXPECT_EQ(tm.ClearRoute(flat, Segment(2), Line(3)), PXISA_TRIG_NOT_SUPPORTED);
    EXPECT_EQ(tm.ClearRoute(s, Segment(3), Line(3)), PXISA_TRIG_NOT_RESERVED);
    EXPECT_EQ(tm.ClearRoute(s, Segment(4), Line(3)), PXISA_TRIG_INVALID);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(hw.writes.empty());
}

TEST_F(PxieCore, RouteBetweenSegmentsOneAndThreeChangesNothing) {
    int32_t s = open(1, "alpha");
    ASSERT_EQ(tm.SetReservation(s, Segment(3), Line(1), 1), PXISA_TRIG_SUCCESS);
    hw.writes.clear();
    // No single bridge joins segments 1 and 3. The call still reports success, so a caller has to
    // query the line to learn whether a route exists.
    EXPECT_EQ(tm.SetRoute(s, Segment(1), Line(1), Segment(3), Line(1)), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(tm.SetRoute(s, Segment(3), Line(1), Segment(3), Line(1)), PXISA_TRIG_SUCCESS);
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_EQ(info(s, 3, 1).state, kPXISA_Trig_Reserved);
}

TEST_F(PxieCore, RouteReadBackStoresWhatTheHardwareHolds) {
    int32_t s = open(1, "alpha");
    ASSERT_EQ(tm.SetReservation(s, Segment(1), Line(2), 1), PXISA_TRIG_SUCCESS);
    // Bit 0 of the direction bytes now reads as 0 whatever is written to it. The enable bytes are
    // not affected.
    hw.stuck_low = 0x01;
    ASSERT_EQ(tm.SetRoute(s, Segment(2), Line(2), Segment(1), Line(2)), PXISA_TRIG_SUCCESS);
    // The route is built on the register as read at the call, whose stuck bit reads as 0.
    EXPECT_EQ(hw.writes.back(), (FakeHardware::Write{"bus1", 0x1C, 0xFE, 0xFB}));
    EXPECT_EQ(record(0).uBD0, 0xFE);
    EXPECT_EQ(record(0).uBE0, 0xFB);
    // The second bridge was not written, yet its byte changed from the 0xFF stored at open: the
    // call stores a fresh reading of both bridges.
    EXPECT_EQ(record(0).uBD1, 0xFE);
}

TEST_F(PxieCore, ClearRoutePerSegment) {
    struct Case {
        int32_t from, to;
        std::vector<FakeHardware::Write> writes;
    } cases[] = {
        {2, 1, {{"bus1", 0x1C, 0xFF, 0xFF}}},
        {2, 3, {{"bus1", 0x1E, 0xDF, 0xFF}}},
        {1, 2, {{"bus1", 0x1C, 0xFF, 0xFF}}},
        {3, 2, {{"bus1", 0x1E, 0xDF, 0xFF}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), PXISA_TRIG_SUCCESS);
        // The second bridge keeps a cleared direction bit after its case, so the registers are put
        // back before the next round.
        hw.registers["bus1"] = {0xFF, 0xFF, 0xFF, 0xFF};
        int32_t s = open(1, "alpha");
        int32_t other = open(1, "beta");
        ASSERT_EQ(tm.SetReservation(s, Segment(c.to), Line(5), 1), PXISA_TRIG_SUCCESS);
        ASSERT_EQ(tm.SetRoute(s, Segment(c.from), Line(5), Segment(c.to), Line(5)), PXISA_TRIG_SUCCESS);
        hw.writes.clear();
        // Any session may clear a route; the line goes back to Reserved for its holder.
        EXPECT_EQ(tm.ClearRoute(other, Segment(c.to), Line(5)), PXISA_TRIG_SUCCESS);
        EXPECT_EQ(hw.writes, c.writes) << c.from << "->" << c.to;
        Info i = info(s, c.to, 5);
        EXPECT_EQ(i.state, kPXISA_Trig_Reserved);
        EXPECT_EQ(i.label, "alpha");
        EXPECT_EQ(record(0).clients[0].ucLineStatus[c.to - 1][5], kPXISA_Trig_Reserved);
        // The session that cleared the route must not gain a claim on the line.
        EXPECT_EQ(record(0).clients[1].ucLineStatus[c.to - 1][5], kPXISA_Trig_NotReserved);
        // With the route gone the holder can release the line, which is refused while it is
        // routed.
        EXPECT_EQ(tm.SetReservation(s, Segment(c.to), Line(5), 0), PXISA_TRIG_SUCCESS);
    }
}

// ---- Faults found in review

TEST_F(PxieCore, AnOperationWithoutTheTableLockFailsAndChangesNothing) {
    int32_t a = open(1, "alpha");
    ASSERT_EQ(tm.SetReservation(a, Segment(1), Line(0), 1), PXISA_TRIG_SUCCESS);
    const std::string before = snapshot();
    // Counting writes also catches a store of unchanged bytes, which comparing snapshots cannot
    // see.
    const int writes = store.writes;
    // The device store's lock() fails in the same way when the mutex could not be created or the
    // wait fails. Going on regardless would let two processes overwrite each other's changes.
    store.lock_fails = true;
    int32_t s = 0, state = 0, failed = 99;
    char label[kLabelOutput];
    const int32_t segs[] = {2}, lines[] = {2};
    EXPECT_EQ(tm.OpenChassis(1, "beta", &s), kTableUnavailable);
    EXPECT_EQ(tm.SetReservation(a, Segment(1), Line(1), 1), kTableUnavailable);
    EXPECT_EQ(tm.SetReservationMultiple(a, 1, segs, lines, &failed), kTableUnavailable);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(tm.SetRoute(a, Segment(1), Line(0), Segment(2), Line(0)), kTableUnavailable);
    EXPECT_EQ(tm.ClearRoute(a, Segment(2), Line(0)), kTableUnavailable);
    EXPECT_EQ(tm.GetLineInformation(a, Segment(1), Line(0), &state, nullptr, nullptr, label), kTableUnavailable);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(a), kTableUnavailable);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), kTableUnavailable);
    EXPECT_EQ(tm.CloseChassis(a), kTableUnavailable);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(store.writes, writes);
    EXPECT_NE(kTableUnavailable, PXISA_TRIG_SUCCESS);
}

TEST_F(PxieCore, NullSourceLabelAndFailedIndexOutputsAreAccepted) {
    int32_t a = open(1, "alpha");
    ASSERT_EQ(tm.SetReservation(a, Segment(2), Line(3), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(tm.SetRoute(a, Segment(1), Line(3), Segment(2), Line(3)), PXISA_TRIG_SUCCESS);
    // True means that the pointer is passed. The cases leave out the outputs together and one by
    // one, so a check on one pointer cannot stand in for another.
    struct Case {
        bool segment, line, label;
    } cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}, {true, true, false}};
    for (const Case& c : cases) {
        int32_t state = 99, seg = 99, line = 99;
        char label[kLabelOutput] = "x";
        EXPECT_EQ(tm.GetLineInformation(a, Segment(2), Line(3), &state, c.segment ? &seg : nullptr,
                                        c.line ? &line : nullptr, c.label ? label : nullptr),
                  PXISA_TRIG_SUCCESS);
        EXPECT_EQ(state, kPXISA_Trig_Routed);
        // 99 is the primed value: an output that was not passed must keep it, while a passed one
        // gets segment 1.
        EXPECT_EQ(seg, c.segment ? 1 : 99);
        EXPECT_EQ(line, c.line ? 3 : 99);
        EXPECT_STREQ(label, c.label ? "alpha" : "x");
    }
    EXPECT_EQ(tm.GetLineInformation(a, Segment(2), Line(3), nullptr, nullptr, nullptr, nullptr), PXISA_TRIG_INVALID);

    const int32_t segs[] = {1, 1}, lines[] = {4, 5};
    EXPECT_EQ(tm.SetReservationMultiple(a, 2, segs, lines, nullptr), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(info(a, 1, 5).label, "alpha");
    // Refusals still refuse without somewhere to write the index.
    EXPECT_EQ(tm.SetReservationMultiple(a, 2, segs, lines, nullptr), PXISA_TRIG_ALREADY_RESERVED);
    const int32_t twice[] = {3, 3};
    // As both segments and lines, the array gives pair (3, 3) twice, so the duplicate check runs
    // into the missing index pointer too.
    EXPECT_EQ(tm.SetReservationMultiple(a, 2, twice, twice, nullptr), PXISA_TRIG_INVALID);
}

TEST_F(PxieCore, LineLabelFitsABufferSizedToTheLabel) {
    const std::string labels[] = {"a", "alpha", std::string(39, 'z')};
    for (const std::string& owner : labels) {
        ASSERT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), PXISA_TRIG_SUCCESS);
        int32_t s = open(1, owner.c_str());
        ASSERT_EQ(tm.SetReservation(s, Segment(3), Line(7), 1), PXISA_TRIG_SUCCESS);
        char buffer[kLabelOutput + 8];
        memset(buffer, 0xCC, sizeof buffer);
        int32_t state = 0;
        ASSERT_EQ(tm.GetLineInformation(s, Segment(3), Line(7), &state, nullptr, nullptr, buffer), PXISA_TRIG_SUCCESS);
        EXPECT_EQ(std::string(buffer), owner);
        // Bytes after the terminator must stay untouched, so the label may not be padded as
        // CopyText pads table fields. For "alpha" bytes 0 to 5 are written and the check starts at
        // 6.
        for (size_t i = owner.size() + 1; i < sizeof buffer; ++i)
            ASSERT_EQ(static_cast<unsigned char>(buffer[i]), 0xCC) << owner.size() << ": byte " << i << " written";
    }
}

TEST_F(PxieCore, FreshRoutingRecordWithUnreadableBridgesPassesNoLine) {
    hw.without_driver(3);
    int32_t s = open(3, "a");
    // A zero enable bit is how a passed line looks, so zeros in a new record would make all lines
    // seem routed. 0xFF is the value that reads as no route.
    EXPECT_EQ(record(0).uBD0, 0xFF);
    EXPECT_EQ(record(0).uBE0, 0xFF);
    EXPECT_EQ(record(0).uBD1, 0xFF);
    EXPECT_EQ(record(0).uBE1, 0xFF);
    for (int32_t segment = 1; segment <= 3; ++segment) {
        Info i = info(s, segment, 0);
        EXPECT_EQ(i.source_segment, 0) << segment << " reads as driven through a bridge";
    }
    // A reserving chassis has no bridges to read: its bytes stay zero.
    open(2, "a");
    EXPECT_EQ(record(1).uBD0 | record(1).uBE0 | record(1).uBD1 | record(1).uBE1, 0);
}

TEST_F(PxieCore, ABrokenTableReadLeavesTheCopyAsItWas) {
    int32_t a = open(1, "alpha");
    ASSERT_EQ(tm.SetReservation(a, Segment(1), Line(2), 1), PXISA_TRIG_SUCCESS);
    const TrigMgrInfo before = table;
    store.break_reads = true;
    int32_t state = 0;
    // The failed read leaves the copy; the operation then works on the copy as on a closed device.
    tm.ReadTrigMgrInfo();
    // Comparing the whole structure covers the header words as well as the records.
    EXPECT_EQ(memcmp(&table, &before, sizeof table), 0) << "a failed read changed the process's copy";
    EXPECT_EQ(tm.GetLineInformation(a, Segment(1), Line(2), &state, nullptr, nullptr, nullptr), PXISA_TRIG_SUCCESS);
    EXPECT_EQ(state, kPXISA_Trig_Reserved);
}

TEST_F(PxieCore, WithoutTheDeviceANewLabelBindsOnlyARoutingChassisDriver) {
    store.open = false;
    struct Case {
        int32_t chassis;
        int binds_for_new_label;
    } cases[] = {{2, 0}, {1, 1}};
    for (const Case& c : cases) {
        open(c.chassis, "first");
        // The count is taken after the first open, so binding done while the chassis was being
        // recorded is left out.
        int binds = hw.binds;
        open(c.chassis, "second");
        EXPECT_EQ(hw.binds - binds, c.binds_for_new_label) << c.chassis;
        binds = hw.binds;
        open(c.chassis, "first");
        EXPECT_EQ(hw.binds - binds, 1) << "a label that is there binds on every chassis";
    }
}

// ---- Concurrency: several managers, each with its own copy, over one store.

TEST_F(PxieCore, ConcurrentReservationsLoseNoUpdate) {
    // Four workers with two lines each use up the eight lines of a segment, so they never compete
    // for a line but do share one record. Without the lock, a worker storing its older copy would
    // undo another's change.
    constexpr int kWorkers = 4;
    constexpr int kRounds = 300;
    std::vector<int32_t> sessions;
    for (int w = 0; w < kWorkers; ++w) sessions.push_back(open(1, ("w" + std::to_string(w)).c_str()));
    std::vector<std::array<uint8_t, 6>> held(kWorkers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        // The worker number is captured by value because the loop goes on changing it. The rest
        // can be captured by reference, as the threads are joined before those variables go away.
        threads.emplace_back([&, w] {
            // Each worker gets its own copy, hardware and manager, as separate processes would,
            // leaving the store as the only thing shared.
            TrigMgrInfo copy{};
            FakeHardware quiet;
            TriggerManager mine(copy, store, quiet);
            auto& mask = held[w];
            mask.fill(0);
            // A fixed seed per worker makes its choice of lines repeatable, and unsigned overflow
            // wraps by definition.
            unsigned seed = 77u + w;
            for (int r = 0; r < kRounds; ++r) {
                seed = seed * 1103515245u + 12345u;
                // Each worker owns lines 2w and 2w+1 of every segment.
                int32_t seg = 1 + (seed >> 8) % 3;
                int32_t line = 2 * w + (seed >> 12) % 2;
                // Asks for the opposite of what the worker believes it holds, so with no update
                // lost each call should succeed.
                int32_t want = mask[(seg - 1) * 2 + line % 2] ? 0 : 1;
                // The mask follows successful calls only, so at the end it says what the table
                // ought to hold.
                if (mine.SetReservation(sessions[w], Segment(seg), Line(line), want) == PXISA_TRIG_SUCCESS)
                    mask[(seg - 1) * 2 + line % 2] = static_cast<uint8_t>(want);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int w = 0; w < kWorkers; ++w)
        for (int32_t seg = 1; seg <= 3; ++seg)
            for (int32_t k = 0; k < 2; ++k) {
                // The mask's 1 and 0 are compared with the stored states directly, which relies on
                // Reserved being 1 and NotReserved 0.
                uint8_t expect = held[w][(seg - 1) * 2 + k];
                EXPECT_EQ(record(0).ucLineStatus[seg - 1][2 * w + k], expect) << w << " " << seg << " " << k;
                // The holder's slot is checked as well as the record's array, since a lost update
                // could leave the two disagreeing.
                EXPECT_EQ(record(0).clients[w].ucLineStatus[seg - 1][2 * w + k], expect);
            }
}

}  // namespace
}  // namespace qor::pxie
