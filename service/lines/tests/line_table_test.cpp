#include "svc/line_table.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "chassis_fixture.h"

namespace qor::svc {
namespace {

// A (segment, line) pair handed over in the wrong order, or a bare int, must not compile.
static_assert(!std::is_convertible_v<int, Segment> && !std::is_convertible_v<int, Line>);
// The two types must not convert to each other either, or a swapped pair would be accepted
// silently.
static_assert(!std::is_convertible_v<Line, Segment> && !std::is_convertible_v<Segment, Line>);
static_assert(
    !std::is_invocable_v<decltype(&SetRoute), ChassisRecord&, const std::string&, Line, Segment, Segment, Line>);
// The correct order must be callable. Without this, the assertion above could hold because the
// signature had changed altogether.
static_assert(
    std::is_invocable_v<decltype(&SetRoute), ChassisRecord&, const std::string&, Segment, Line, Segment, Line>);

// The chassis is a base class, so each test gets its own bus, host and table. Its constructor
// leaves the pointer null when opening fails, and SetUp turns that into a failure before a test
// body uses it.
struct LineTableTest : testing::Test, test::Kqv20Chassis {
    void SetUp() override { ASSERT_NE(chassis, nullptr); }
    ChassisRecord& c() { return *chassis; }
    int reserve(const std::string& label, int bus, int line) {
        return SetReservation(c(), label, Segment(bus), Line(line), 1);
    }
    int release(const std::string& label, int bus, int line) {
        return SetReservation(c(), label, Segment(bus), Line(line), 0);
    }
    // Looks the label up with find, since operator[] would create the very entry that some tests
    // expect to be absent. An unknown label gives an empty result.
    std::vector<std::pair<int, int>> held(const std::string& label) {
        std::vector<std::pair<int, int>> out;
        auto it = c().owner_lists.find(label);
        if (it == c().owner_lists.end()) return out;
        for (const auto* l : it->second) out.emplace_back(l->segment.number(), l->line.number());
        return out;
    }
};

TEST_F(LineTableTest, ReservationSequence) {
    struct Step {
        const char* label;
        int reserve, expected;
    } steps[] = {
        {"A", 1, PXISA_TRIG_SUCCESS},      {"A", 1, PXISA_TRIG_ALREADY_RESERVED}, {"B", 1, PXISA_TRIG_OTHER_LABEL},
        {"B", 0, PXISA_TRIG_OTHER_LABEL},  {"a", 0, PXISA_TRIG_OTHER_LABEL},      {"A", 0, PXISA_TRIG_SUCCESS},
        {"A", 0, PXISA_TRIG_NOT_RESERVED}, {"B", 1, PXISA_TRIG_SUCCESS},          {"B", 0, PXISA_TRIG_SUCCESS},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(SetReservation(c(), s.label, Segment(1), Line(0), s.reserve), s.expected)
            << s.label << " " << s.reserve;
    }
    // The last release must remove the list as well, and reservations alone must cause no bus
    // traffic.
    EXPECT_TRUE(c().owner_lists.empty());
    EXPECT_TRUE(bus.log.empty());
}

TEST_F(LineTableTest, OwnerListsKeepReservationOrderAndVanishWhenEmpty) {
    EXPECT_EQ(reserve("A", 3, 7), 0);
    EXPECT_EQ(reserve("A", 1, 0), 0);
    EXPECT_EQ(reserve("B", 2, 2), 0);
    EXPECT_EQ(reserve("A", 2, 4), 0);
    // The order is that of the calls, not of the coordinates; 3.7 comes before 1.0.
    EXPECT_EQ(held("A"), (std::vector<std::pair<int, int>>{{3, 7}, {1, 0}, {2, 4}}));
    EXPECT_EQ(release("A", 1, 0), 0);
    // Removing the middle element keeps the others in order.
    EXPECT_EQ(held("A"), (std::vector<std::pair<int, int>>{{3, 7}, {2, 4}}));
    EXPECT_EQ(release("A", 3, 7), 0);
    EXPECT_EQ(release("A", 2, 4), 0);
    // Asks for the key itself, because held() gives the same empty answer for a missing list and
    // an empty one.
    EXPECT_EQ(c().owner_lists.count("A"), 0u);
    EXPECT_EQ(held("B"), (std::vector<std::pair<int, int>>{{2, 2}}));
}

TEST_F(LineTableTest, RefusedReservationsChangeNothing) {
    ASSERT_EQ(reserve("A", 2, 3), 0);
    const std::string before = snapshot();
    struct Row {
        int bus, line, reserve, expected;
    } rows[] = {
        {9, 0, 1, PXISA_TRIG_INVALID},  {0, 0, 1, PXISA_TRIG_INVALID},   {2, 8, 1, PXISA_TRIG_INVALID},
        {2, -1, 0, PXISA_TRIG_INVALID}, {-1, -1, 1, PXISA_TRIG_INVALID}, {2, 3, 2, PXISA_TRIG_INVALID},
        {2, 3, -1, PXISA_TRIG_INVALID}, {1, 0, 2, PXISA_TRIG_INVALID},   {2, 3, 1, PXISA_TRIG_ALREADY_RESERVED},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(SetReservation(c(), "A", Segment(r.bus), Line(r.line), r.reserve), r.expected)
            << r.bus << "," << r.line << " reserve " << r.reserve;
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(LineTableTest, ReserveMultiple) {
    struct Row {
        const char* what;
        std::vector<int> buses, lines;
        int status, index;
    } rows[] = {
        {"unknown bus", {1, 1, 9}, {0, 1, 0}, PXISA_TRIG_INVALID, 2},
        {"unknown line", {1, 1}, {7, 8}, PXISA_TRIG_INVALID, 1},
        {"held by another label", {1, 2}, {5, 6}, PXISA_TRIG_OTHER_LABEL, 1},
        {"held by the caller", {3, 1}, {3, 5}, PXISA_TRIG_ALREADY_RESERVED, 0},
        {"lists of different length", {1, 1, 1}, {0, 1}, PXISA_TRIG_INVALID, 2},
        {"lines longer than buses", {1}, {0, 1}, PXISA_TRIG_INVALID, 1},
        {"a line named twice", {1, 2, 1}, {0, 0, 0}, PXISA_TRIG_INVALID, 2},
        {"unknown before repeated", {1, 9, 1}, {0, 0, 0}, PXISA_TRIG_INVALID, 1},
        {"unknown wins over held", {2, 9}, {6, 0}, PXISA_TRIG_INVALID, 1},
    };
    // These two reservations give the rows a line held by another label, 2.6, and one held by the
    // caller, 3.3.
    ASSERT_EQ(reserve("B", 2, 6), 0);
    ASSERT_EQ(reserve("A", 3, 3), 0);
    const std::string before = snapshot();
    for (const auto& r : rows) {
        const auto got = SetReservationMultiple(c(), "A", test::segments(r.buses), test::lines(r.lines));
        EXPECT_EQ(got.status, r.status) << r.what;
        EXPECT_EQ(got.index, r.index) << r.what;
        EXPECT_EQ(snapshot(), before) << r.what;
    }
    const auto ok = SetReservationMultiple(c(), "A", test::segments({2, 1, 3}), test::lines({0, 0, 7}));
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.index, -1);
    // The new lines are appended after 3.3 in the order of the request, without sorting.
    EXPECT_EQ(held("A"), (std::vector<std::pair<int, int>>{{3, 3}, {2, 0}, {1, 0}, {3, 7}}));
    EXPECT_EQ(c().find_line(Segment(1), Line(0))->owner, "A");
    EXPECT_EQ(c().find_line(Segment(1), Line(0))->state, kPXISA_Trig_Reserved);
}

TEST_F(LineTableTest, ReserveMultipleOfNothingCreatesNoOwnerEntry) {
    const auto r = SetReservationMultiple(c(), "A", test::segments({}), test::lines({}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.index, -1);
    // An entry with an empty list would break the rule that a label without lines has no entry.
    EXPECT_TRUE(c().owner_lists.empty());
}

TEST_F(LineTableTest, RoutedLineOfTheCallerCountsAsHeldByIt) {
    ASSERT_EQ(reserve("A", 2, 5), 0);
    ASSERT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)), 0);
    const auto r = SetReservationMultiple(c(), "A", test::segments({1, 2}), test::lines({5, 5}));
    EXPECT_EQ(r.status, PXISA_TRIG_ALREADY_RESERVED);
    EXPECT_EQ(r.index, 1);
}

TEST_F(LineTableTest, LineInformation) {
    auto info = GetLineInformation(c(), Segment(3), Line(6));
    EXPECT_EQ(info.status, 0);
    // The states are checked as the numbers clients receive: 0 free, 1 reserved, 2 routed.
    EXPECT_EQ(info.state, 0);
    EXPECT_EQ(info.source_segment, Segment(3));
    EXPECT_EQ(info.source_line, Line(6));
    EXPECT_EQ(info.owner, "");
    ASSERT_EQ(reserve("A", 2, 5), 0);
    info = GetLineInformation(c(), Segment(2), Line(5));
    EXPECT_EQ(info.state, 1);
    EXPECT_EQ(info.owner, "A");
    ASSERT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)), 0);
    info = GetLineInformation(c(), Segment(2), Line(5));
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.state, 2);
    EXPECT_EQ(info.source_segment, Segment(1));
    EXPECT_EQ(info.source_line, Line(5));
    EXPECT_EQ(info.owner, "A");
    // One past the end and one below the start, for segments (4 and 0) and for lines (8 and -1).
    for (auto [b, l] : {std::pair{4, 0}, {1, 8}, {0, 0}, {1, -1}})
        EXPECT_EQ(GetLineInformation(c(), Segment(b), Line(l)).status, PXISA_TRIG_INVALID);
}

// A's lines include a plain reservation and routes over both bridges, so the clear has to deal
// with each kind. B's line must come through unchanged.
TEST_F(LineTableTest, ClearAllReleasesEverythingAndClearsTheBridges) {
    ASSERT_EQ(reserve("A", 1, 1), 0);
    ASSERT_EQ(reserve("A", 2, 5), 0);
    ASSERT_EQ(reserve("A", 3, 2), 0);
    ASSERT_EQ(reserve("B", 1, 5), 0);
    ASSERT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)),
              0);  // source held by B: not checked
    ASSERT_EQ(SetRoute(c(), "A", Segment(2), Line(2), Segment(3), Line(2)), 0);
    EXPECT_EQ(test::drivers_of(bus.registers, 2, 5), 1);
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "A"), 0);
    // In each word the high byte has a bit set for every line that is off, and the low byte holds
    // no directions.
    EXPECT_EQ(bus.registers[0x1C], 0xFF00);
    EXPECT_EQ(bus.registers[0x1E], 0xFF00);
    for (auto [b, l] : {std::pair{1, 1}, {2, 5}, {3, 2}}) {
        const auto info = GetLineInformation(c(), Segment(b), Line(l));
        EXPECT_EQ(info.state, 0);
        EXPECT_EQ(info.source_segment, Segment(b));
        EXPECT_EQ(info.source_line, Line(l));
        EXPECT_EQ(info.owner, "");
    }
    EXPECT_EQ(c().owner_lists.count("A"), 0u);
    EXPECT_EQ(GetLineInformation(c(), Segment(1), Line(5)).owner, "B");
    // A now owns nothing, so a second clear must succeed without touching the bus.
    const size_t traffic = bus.log.size();
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "A"), 0);
    EXPECT_EQ(bus.log.size(), traffic);
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "nobody"), 0);
}

// The lines are reserved in a deliberate order: a plain one, two that will be routed, then a plain
// one. The clear goes through them in that order, so the stopping point can be predicted.
TEST_F(LineTableTest, ClearAllStopsAtAFailingBridge) {
    ASSERT_EQ(reserve("A", 1, 1), 0);
    ASSERT_EQ(reserve("A", 2, 5), 0);
    ASSERT_EQ(reserve("A", 3, 2), 0);
    ASSERT_EQ(reserve("A", 3, 3), 0);
    ASSERT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)), 0);
    ASSERT_EQ(SetRoute(c(), "A", Segment(2), Line(2), Segment(3), Line(2)), 0);
    bus.fail_all_writes = true;
    bus.write_failure = -1;
    // (1,1) is released, (2,5) fails to clear and keeps its route, the later ones stay held.
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "A"), -1);
    EXPECT_FALSE(c().fault);
    EXPECT_EQ(GetLineInformation(c(), Segment(1), Line(1)).state, 0);
    EXPECT_EQ(GetLineInformation(c(), Segment(2), Line(5)).state, 2);
    EXPECT_EQ(GetLineInformation(c(), Segment(3), Line(2)).state, 2);
    EXPECT_EQ(GetLineInformation(c(), Segment(3), Line(3)).state, 1);
    // The released line is gone from the list, and the line that failed is now at its front.
    EXPECT_EQ(held("A"), (std::vector<std::pair<int, int>>{{2, 5}, {3, 2}, {3, 3}}));
    bus.fail_all_writes = false;
    // With writes working again the same call finishes the job from where it stopped.
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "A"), 0);
    EXPECT_TRUE(c().owner_lists.empty());
    EXPECT_EQ(bus.registers[0x1C], 0xFF00);
    EXPECT_EQ(bus.registers[0x1E], 0xFF00);
}

TEST_F(LineTableTest, Routes) {
    ASSERT_EQ(reserve("A", 2, 5), 0);
    ASSERT_EQ(reserve("B", 3, 5), 0);
    const std::string before = snapshot();
    struct Row {
        const char* what;
        const char* label;
        int sb, sl, db, dl, expected;
    } refused[] = {
        {"unknown destination bus", "A", 1, 5, 4, 5, PXISA_TRIG_INVALID},
        {"unknown destination line", "A", 1, 5, 2, 8, PXISA_TRIG_INVALID},
        {"source not mapped to the line", "A", 1, 4, 2, 5, PXISA_TRIG_NO_ROUTE},
        {"source segment without a bridge", "A", 3, 5, 1, 5, PXISA_TRIG_NO_ROUTE},
        {"unmapped source checked before the reservation", "A", 1, 3, 2, 0, PXISA_TRIG_NO_ROUTE},
        {"source from itself", "A", 2, 5, 2, 5, PXISA_TRIG_NO_ROUTE},
        {"destination free, mapped source", "A", 2, 1, 1, 1, PXISA_TRIG_NOT_RESERVED},
        {"destination held by another label", "A", 2, 5, 3, 5, PXISA_TRIG_NOT_RESERVED},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(SetRoute(c(), r.label, Segment(r.sb), Line(r.sl), Segment(r.db), Line(r.dl)), r.expected) << r.what;
        EXPECT_EQ(snapshot(), before) << r.what;
    }
    // The refused rows were decided from the table alone, with no bus access.
    EXPECT_EQ(bus.log.size(), 0u);
    EXPECT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)), 0);
    const auto info = GetLineInformation(c(), Segment(2), Line(5));
    EXPECT_EQ(info.state, 2);
    EXPECT_EQ(info.source_segment, Segment(1));
    EXPECT_EQ(info.source_line, Line(5));
    EXPECT_EQ(info.owner, "A");
    EXPECT_EQ(bus.registers[0x1C], 0xDF00);
    EXPECT_EQ(SetRoute(c(), "A", Segment(3), Line(5), Segment(2), Line(5)),
              PXISA_TRIG_ROUTED);  // already routed
    EXPECT_EQ(ClearRoute(c(), "B", Segment(2), Line(5)), PXISA_TRIG_OTHER_LABEL);
    // B's route from segment 2 onto 3 needs bridge 1 upward: allowed beside bridge 0's route.
    EXPECT_EQ(SetRoute(c(), "B", Segment(2), Line(5), Segment(3), Line(5)), 0);
    EXPECT_EQ(test::drivers_of(bus.registers, 3, 5), 1);
}

TEST_F(LineTableTest, RouteConflictOnTheBridgesLeavesTheLineReserved) {
    // Both destinations are reserved by their callers and both sources are mapped, so the table's
    // own checks pass and the refusal has to come from the bridges.
    ASSERT_EQ(reserve("A", 2, 4), 0);
    ASSERT_EQ(reserve("B", 1, 4), 0);
    ASSERT_EQ(SetRoute(c(), "A", Segment(1), Line(4), Segment(2), Line(4)), 0);
    // Segment 1 from 2 would drive bridge 0 both ways.
    EXPECT_EQ(SetRoute(c(), "B", Segment(2), Line(4), Segment(1), Line(4)), PXISA_TRIG_ROUTED);
    // The line is still reserved by B, because the table is updated only after the bridge has
    // accepted the route.
    EXPECT_EQ(GetLineInformation(c(), Segment(1), Line(4)).state, 1);
    EXPECT_FALSE(c().fault);
}

TEST_F(LineTableTest, ClearRoute) {
    ASSERT_EQ(reserve("A", 2, 5), 0);
    // A line that is not routed answers INVALID, whether it is reserved, free or unknown.
    EXPECT_EQ(ClearRoute(c(), "A", Segment(2), Line(5)), PXISA_TRIG_INVALID);  // not routed
    EXPECT_EQ(ClearRoute(c(), "A", Segment(2), Line(6)), PXISA_TRIG_INVALID);  // free, not routed
    EXPECT_EQ(ClearRoute(c(), "A", Segment(5), Line(5)), PXISA_TRIG_INVALID);
    ASSERT_EQ(SetRoute(c(), "A", Segment(3), Line(5), Segment(2), Line(5)), 0);
    // A routed line cannot be released directly; its route has to be cleared first, as happens two
    // calls later.
    EXPECT_EQ(release("A", 2, 5), PXISA_TRIG_ROUTED);
    EXPECT_EQ(ClearRoute(c(), "B", Segment(2), Line(5)), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(ClearRoute(c(), "A", Segment(2), Line(5)), 0);
    EXPECT_EQ(bus.registers[0x1E], 0xFF00);
    auto info = GetLineInformation(c(), Segment(2), Line(5));
    EXPECT_EQ(info.state, 1);
    // Once cleared, the line names itself as source again and is still A's.
    EXPECT_EQ(info.source_segment, Segment(2));
    EXPECT_EQ(info.source_line, Line(5));
    EXPECT_EQ(release("A", 2, 5), 0);
    info = GetLineInformation(c(), Segment(2), Line(5));
    EXPECT_EQ(info.state, 0);
    EXPECT_EQ(info.owner, "");
}

TEST_F(LineTableTest, BridgeFailureOtherThanFaultIsTheCallNotCompleted) {
    ASSERT_EQ(reserve("A", 2, 5), 0);
    bus.write_status = {-1};
    EXPECT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)), -1);
    EXPECT_EQ(GetLineInformation(c(), Segment(2), Line(5)).state, 1);
    EXPECT_FALSE(c().fault);
    ASSERT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)), 0);
    bus.write_status = {-2};
    // The driver's own code would read as "no bridge can drive that route".
    EXPECT_EQ(ClearRoute(c(), "A", Segment(2), Line(5)), -1);
    EXPECT_EQ(GetLineInformation(c(), Segment(2), Line(5)).state, 2);
    EXPECT_FALSE(c().fault);
}

// Every way a bridge operation can answer -8, and every method afterwards.
TEST_F(LineTableTest, FaultStateStopsEveryMethod) {
    enum How { route, clear_route, clear_all };
    for (How how : {route, clear_route, clear_all}) {
        SCOPED_TRACE(how);
        // A new chassis for each way in, since nothing in these tests takes a chassis out of the
        // fault state again.
        test::Kqv20Chassis fresh;
        ChassisRecord& f = *fresh.chassis;
        ASSERT_EQ(SetReservation(f, "A", Segment(2), Line(5), 1), 0);
        ASSERT_EQ(SetReservation(f, "A", Segment(1), Line(1), 1), 0);
        // The two clears need an existing route to reach the bridge, while SetRoute needs the line
        // still unrouted. The route is made before the -8 is queued, or it would use the status
        // up.
        if (how != route) {
            ASSERT_EQ(SetRoute(f, "A", Segment(1), Line(5), Segment(2), Line(5)), 0);
        }
        fresh.bus.write_status = {-8};
        const int r = how == route         ? SetRoute(f, "A", Segment(1), Line(5), Segment(2), Line(5))
                      : how == clear_route ? ClearRoute(f, "A", Segment(2), Line(5))
                                           : ClearAllRoutesAndReservations(f, "A");
        EXPECT_EQ(r, PXISA_TRIG_FAULTED);
        EXPECT_TRUE(f.fault);
        // Taken after the failure, so it includes the fault flag and whatever the failing call
        // left. The calls below must not alter it or cause traffic.
        const std::string before = fresh.snapshot();
        const size_t traffic = fresh.bus.log.size();
        EXPECT_EQ(SetReservation(f, "A", Segment(3), Line(0), 1), PXISA_TRIG_FAULTED);
        EXPECT_EQ(SetReservation(f, "A", Segment(1), Line(1), 0), PXISA_TRIG_FAULTED);
        // The segment, line and reserve value are all invalid, yet the answer is -8, not -3: the
        // fault is tested before the arguments.
        EXPECT_EQ(SetReservation(f, "A", Segment(9), Line(9), 7), PXISA_TRIG_FAULTED);
        const auto m = SetReservationMultiple(f, "A", test::segments({3}), test::lines({0}));
        EXPECT_EQ(m.status, PXISA_TRIG_FAULTED);
        EXPECT_EQ(m.index, -1);
        EXPECT_EQ(GetLineInformation(f, Segment(3), Line(0)).status, PXISA_TRIG_FAULTED);
        EXPECT_EQ(GetLineInformation(f, Segment(9), Line(0)).status, PXISA_TRIG_FAULTED);
        EXPECT_EQ(SetRoute(f, "A", Segment(1), Line(1), Segment(2), Line(1)), PXISA_TRIG_FAULTED);
        EXPECT_EQ(ClearRoute(f, "A", Segment(2), Line(5)), PXISA_TRIG_FAULTED);
        EXPECT_EQ(ClearAllRoutesAndReservations(f, "A"), PXISA_TRIG_FAULTED);
        // A label without lines would normally succeed with nothing to do; here the fault comes
        // first.
        EXPECT_EQ(ClearAllRoutesAndReservations(f, "nobody"), PXISA_TRIG_FAULTED);
        EXPECT_EQ(fresh.snapshot(), before);
        EXPECT_EQ(fresh.bus.log.size(), traffic);
    }
}

// A read that fails stops the route before its write: the -8 queued for the write is never
// answered, and only a -8 from the read itself faults the chassis.
TEST_F(LineTableTest, FailedReadsThenFaultingWrite) {
    ASSERT_EQ(reserve("A", 2, 5), 0);
    bus.read_status = {-1, -1};
    bus.write_status = {-8};
    EXPECT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)), PXISA_TRIG_NOT_COMPLETED);
    EXPECT_FALSE(c().fault);
    EXPECT_EQ(bus.writes(), 0);
    bus.read_status = {-8};
    EXPECT_EQ(SetRoute(c(), "A", Segment(1), Line(5), Segment(2), Line(5)), PXISA_TRIG_FAULTED);
    EXPECT_TRUE(c().fault);
    EXPECT_EQ(GetLineInformation(c(), Segment(2), Line(5)).status, PXISA_TRIG_FAULTED);
}

}  // namespace
}  // namespace qor::svc
