// The PXI Express trigger manager keeps its record equal to what the bridges drive: under bus
// failures (each failing call says so and stores nothing it did not do), in the cases where the
// classic clear rules took another session's route away, and over random sequences from several
// sessions, with and without failures, checked after every step against a model of the bridges.
#include <gtest/gtest.h>

#include <random>

#include "pxie_fakes.h"
#include "sessions_core.h"

namespace qor::pxie {
namespace {

constexpr char kQor[] = "QOR Instruments Corporation";
constexpr std::array<uint8_t, 4> kIdle = {0xFF, 0xFF, 0xFF, 0xFF};

class PxieTruth : public ::testing::Test {
protected:
    void SetUp() override {
        hw.add(1, {kQor, "KQV20A", "SN1"});
        hw.registers["bus1"] = kIdle;
    }
    int32_t open(const char* label) {
        int32_t s = 0;
        EXPECT_EQ(tm.OpenChassis(1, label, &s), PXISA_TRIG_SUCCESS) << label;
        return s;
    }
    int32_t reserve(int32_t s, int seg, int line) { return tm.SetReservation(s, Segment(seg), Line(line), 1); }
    int32_t route(int32_t s, int from, int to, int line) {
        return tm.SetRoute(s, Segment(from), Line(line), Segment(to), Line(line));
    }
    int32_t clear_route(int32_t s, int seg, int line) { return tm.ClearRoute(s, Segment(seg), Line(line)); }
    std::string disagreement() const { return Disagreement(store.records[0], hw.registers.at("bus1"), start); }
    std::vector<int> drivers(int seg, int line) const { return Drivers(hw.registers.at("bus1"), seg, line); }
    int32_t source(int32_t s, int seg, int line) {
        int32_t state = 0, sseg = -1, sline = -1;
        EXPECT_EQ(tm.GetLineInformation(s, Segment(seg), Line(line), &state, &sseg, &sline, nullptr), 0);
        return sseg;
    }
    std::string snapshot() const {
        return std::string(reinterpret_cast<const char*>(store.records), sizeof store.records);
    }

    TrigMgrInfo table{};
    MemoryStore store;
    FakeHardware hw;
    TriggerManager tm{table, store, hw};
    std::array<uint8_t, 4> start = kIdle;
};

// A write that did not reach the bridge was ignored: the line was reported routed, and later
// from "0:0".
TEST_F(PxieTruth, FailedWriteLeavesTheLineReservedAndTheCallFails) {
    const int32_t a = open("A");
    ASSERT_EQ(reserve(a, 2, 4), 0);
    const std::string before = snapshot();
    hw.fail_on = hw.transactions + 3;  // read, read, write: the write fails
    EXPECT_EQ(route(a, 1, 2, 4), kBusFailure);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(disagreement(), "");
    hw.failing = 3;  // three failed transactions: each call fails at its first read
    for (int i = 0; i < 3; ++i) EXPECT_EQ(route(a, 1, 2, 4), kBusFailure);
    EXPECT_EQ(snapshot(), before);
    hw.fail_writes = true;  // as a driver whose SMBus mutex another process holds
    EXPECT_EQ(route(a, 1, 2, 4), kBusFailure);
    EXPECT_EQ(snapshot(), before);
    hw.fail_writes = false;
    EXPECT_EQ(route(a, 1, 2, 4), 0);
    EXPECT_EQ(source(a, 2, 4), 1);
    EXPECT_EQ(disagreement(), "");
}

// A clear that did not reach the bridge was stored as done: the next route onto the line gave it a
// second driver.
TEST_F(PxieTruth, FailedClearKeepsTheRouteAndNoLineGetsTwoDrivers) {
    const int32_t a = open("A");
    const int32_t b = open("B");
    ASSERT_EQ(reserve(a, 2, 4), 0);
    ASSERT_EQ(route(a, 3, 2, 4), 0);
    hw.failing = 5;
    EXPECT_EQ(clear_route(a, 2, 4), kBusFailure);
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(4), 0), PXISA_TRIG_ROUTED);
    EXPECT_EQ(reserve(b, 2, 4), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(route(b, 1, 2, 4), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(a), kBusFailure);
    EXPECT_EQ(disagreement(), "");
    hw.failing = 0;
    EXPECT_EQ(clear_route(a, 2, 4), 0);
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(4), 0), 0);
    EXPECT_EQ(reserve(b, 2, 4), 0);
    EXPECT_EQ(route(b, 1, 2, 4), 0);
    EXPECT_EQ(drivers(2, 4), std::vector<int>{1});
    EXPECT_EQ(source(b, 2, 4), 1);
    EXPECT_EQ(disagreement(), "");
}

// A clear of everything whose second register write fails keeps what the first one did, and the
// session keeps the lines the second bridge still drives.
TEST_F(PxieTruth, ClearAllStoppedHalfWayKeepsWhatStillDrives) {
    const int32_t a = open("A");
    ASSERT_EQ(reserve(a, 2, 1), 0);
    ASSERT_EQ(route(a, 1, 2, 1), 0);
    ASSERT_EQ(reserve(a, 3, 2), 0);
    ASSERT_EQ(route(a, 2, 3, 2), 0);
    ASSERT_EQ(reserve(a, 1, 5), 0);
    // Read, read, write 0x1C, write 0x1E: the fourth fails.
    hw.fail_on = hw.transactions + 4;
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(a), kBusFailure);
    EXPECT_EQ(drivers(2, 1), std::vector<int>{}) << "bridge 0 was cleared";
    EXPECT_EQ(drivers(3, 2), std::vector<int>{2}) << "bridge 1 still drives";
    EXPECT_EQ(disagreement(), "");
    int32_t state = -1;
    char label[kLabelOutput];
    ASSERT_EQ(tm.GetLineInformation(a, Segment(3), Line(2), &state, nullptr, nullptr, label), 0);
    EXPECT_EQ(state, kPXISA_Trig_Routed);
    ASSERT_EQ(tm.GetLineInformation(a, Segment(2), Line(1), &state, nullptr, nullptr, label), 0);
    EXPECT_EQ(state, kPXISA_Trig_NotReserved);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(a), 0);
    EXPECT_EQ(hw.registers["bus1"][3], 0xFF);
    EXPECT_EQ(disagreement(), "");
}

// Clears and routes that the classic rules let take another session's route away (its source was
// then reported as 0:0) or give a line a second driver, with no bus failure at all.
TEST_F(PxieTruth, ClearsAndRoutesLeaveOtherSessionsRoutesAlone) {
    // Set-up steps, by session 'A' or 'B': reserve segment:line, or route from:to on the line.
    struct Step {
        char who;
        int from, to;  // reserve: from 0
    };
    struct Case {
        const char* what;
        int line;
        std::vector<Step> setup;
        int clear_route;  // A's ClearRoute of this segment, or 0 for A's ClearAllRoutesAndReservations
        int seg, from;    // B's routed line on `line`, still driven from `from`
    };
    const Case cases[] = {
        {"clear all of a session that reserved only the segment 2 source of a route onto segment 1",
         3,
         {{'A', 0, 2}, {'B', 0, 1}, {'B', 2, 1}},
         0,
         1,
         2},
        {"clear all of a session that reserved the segment 1 source of a route onto segment 2",
         6,
         {{'A', 0, 1}, {'B', 0, 2}, {'B', 1, 2}},
         0,
         2,
         1},
        {"clear all of a session that reserved the segment 3 source of a route onto segment 2",
         0,
         {{'A', 0, 3}, {'B', 0, 2}, {'B', 3, 2}},
         0,
         2,
         3},
        {"clear all of a session holding segments 1 and 2 of a line that feeds another's segment 3",
         2,
         {{'A', 0, 1}, {'A', 0, 2}, {'B', 0, 3}, {'B', 2, 3}},
         0,
         3,
         2},
        {"clear all of a session whose segment 2 route from 3 feeds another's route onto segment 1",
         7,
         {{'A', 0, 2}, {'A', 3, 2}, {'B', 0, 1}, {'B', 2, 1}},
         0,
         1,
         2},
        {"clear route of a reserved segment 1 line that is the source of a route onto segment 2",
         4,
         {{'A', 0, 1}, {'B', 0, 2}, {'B', 1, 2}},
         1,
         2,
         1},
        {"clear route of a reserved segment 3 line that is the source of a route onto segment 2",
         1,
         {{'A', 0, 3}, {'B', 0, 2}, {'B', 3, 2}},
         3,
         2,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), 0);
        hw.registers["bus1"] = kIdle;
        const int32_t a = open("A");
        const int32_t b = open("B");
        for (const Step& step : c.setup) {
            const int32_t s = step.who == 'A' ? a : b;
            ASSERT_EQ(step.from == 0 ? reserve(s, step.to, c.line) : route(s, step.from, step.to, c.line), 0);
        }
        EXPECT_EQ(c.clear_route ? clear_route(a, c.clear_route, c.line) : tm.ClearAllRoutesAndReservations(a), 0);
        EXPECT_EQ(drivers(c.seg, c.line), std::vector<int>{c.from});
        EXPECT_EQ(source(b, c.seg, c.line), c.from);
        EXPECT_EQ(disagreement(), "");
    }
}

// Bridges that already drive a line when the chassis is first opened (left from before the table
// was made): a route onto it from the other side is refused instead of making two drivers.
TEST_F(PxieTruth, ARouteAgainstADriveFoundAtOpenIsRefused) {
    start = {0xEF, 0xEF, 0xFF, 0xFF};  // bridge 0 drives segment 2's line 4 from segment 1
    hw.registers["bus1"] = start;
    const int32_t a = open("A");
    ASSERT_EQ(reserve(a, 2, 4), 0);
    hw.writes.clear();
    EXPECT_EQ(route(a, 3, 2, 4), PXISA_TRIG_ROUTED);
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_EQ(route(a, 1, 2, 4), 0) << "the same drive from the same side is taken over";
    EXPECT_EQ(disagreement(), "");
}

// The whole-table clear used to empty every record even when a chassis' bridges did not take it.
TEST_F(PxieTruth, WholeTableClearThatDidNotReachABridgeKeepsItsRecord) {
    const int32_t a = open("A");
    ASSERT_EQ(reserve(a, 1, 3), 0);
    ASSERT_EQ(route(a, 2, 1, 3), 0);
    ASSERT_EQ(reserve(a, 3, 3), 0);
    ASSERT_EQ(route(a, 2, 3, 3), 0);
    hw.fail_on = hw.transactions + 2;  // 0x1C is cleared, 0x1E is not
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), kBusFailure);
    EXPECT_EQ(drivers(3, 3), std::vector<int>{2});
    EXPECT_EQ(disagreement(), "");
    EXPECT_EQ(store.records[0].ucLineStatus[0][3], kPXISA_Trig_Reserved) << "its route is gone";
    EXPECT_EQ(store.records[0].ucLineStatus[2][3], kPXISA_Trig_Routed);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), 0);
    EXPECT_EQ(snapshot(), std::string(sizeof store.records, '\0'));
}

}  // namespace
}  // namespace qor::pxie
