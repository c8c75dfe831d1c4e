// The line table under a failing chassis SMBus: every call that could not complete says so, and
// what the table records stays what the bridges drive.
#include <gtest/gtest.h>

#include "chassis_fixture.h"

namespace qor::svc {
namespace {

struct BusFaultTest : testing::Test, test::Kqv20Chassis {
    void SetUp() override { ASSERT_NE(chassis, nullptr); }
    ChassisRecord& c() { return *chassis; }
    int reserve(const std::string& label, int bus, int line) {
        return SetReservation(c(), label, Segment(bus), Line(line), 1);
    }
    int route(const std::string& label, int from, int to, int line) {
        return SetRoute(c(), label, Segment(from), Line(line), Segment(to), Line(line));
    }
    // The device stops answering every transaction until `answer()`.
    void silence(int32_t status) {
        bus.read_status.assign(64, status);
        bus.fail_all_writes = true;
        bus.write_failure = status;
    }
    void answer() {
        bus.read_status.clear();
        bus.write_status.clear();
        bus.fail_all_writes = false;
    }
};

// One failed read while another line's route is in place used to be taken as 0xFF00, and the
// write built on it removed that route from the bridge.
TEST_F(BusFaultTest, FailedReadLeavesOtherRoutesOnTheBridge) {
    ASSERT_EQ(reserve("A", 2, 4), 0);
    ASSERT_EQ(route("A", 1, 2, 4), 0);
    ASSERT_EQ(reserve("A", 2, 5), 0);
    for (int failing_read = 0; failing_read < 2; ++failing_read) {
        bus.read_status = failing_read == 0 ? std::deque<int32_t>{-1} : std::deque<int32_t>{0, -1};
        EXPECT_EQ(route("A", 1, 2, 5), PXISA_TRIG_NOT_COMPLETED);
        EXPECT_EQ(bus.writes(), 1) << "only the first route's write";
        EXPECT_EQ(bus.registers[0x1C], 0xEF00);
        EXPECT_EQ(GetLineInformation(c(), Segment(2), Line(5)).state, kPXISA_Trig_Reserved);
        EXPECT_EQ(disagreement(), "");
    }
    EXPECT_FALSE(c().fault);
    EXPECT_EQ(route("A", 1, 2, 5), 0);
    EXPECT_EQ(bus.registers[0x1C], 0xCF00);
    EXPECT_EQ(disagreement(), "");
}

// Failed reads made a clear see no route (and write nothing, answering 0) and a route see no
// conflict: segment 2's line ended with two drivers.
TEST_F(BusFaultTest, FailedReadsNeverFreeADrivenLineNorMakeTwoDrivers) {
    ASSERT_EQ(reserve("A", 2, 4), 0);
    ASSERT_EQ(route("A", 3, 2, 4), 0);
    bus.read_status = {-1, -1};
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "A"), PXISA_TRIG_NOT_COMPLETED);
    EXPECT_EQ(GetLineInformation(c(), Segment(2), Line(4)).owner, "A");
    EXPECT_EQ(reserve("B", 2, 4), PXISA_TRIG_OTHER_LABEL);
    bus.read_status = {-1, -1};
    EXPECT_EQ(route("B", 1, 2, 4), PXISA_TRIG_NOT_RESERVED);
    EXPECT_EQ(disagreement(), "");

    // The bus answers again: the same calls succeed and leave one driver.
    answer();
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "A"), 0);
    EXPECT_EQ(reserve("B", 2, 4), 0);
    EXPECT_EQ(route("B", 1, 2, 4), 0);
    EXPECT_EQ(test::drivers_of(bus.registers, 2, 4), 1);
    EXPECT_EQ(disagreement(), "");
}

// A device that no longer answers: unroute and clear used to answer 0 and free the lines while the
// bridges kept driving them.
TEST_F(BusFaultTest, SilentDeviceFailsEveryBridgeCallAndFreesNothing) {
    ASSERT_EQ(reserve("A", 2, 4), 0);
    ASSERT_EQ(route("A", 1, 2, 4), 0);
    ASSERT_EQ(reserve("A", 3, 6), 0);
    ASSERT_EQ(route("A", 2, 3, 6), 0);
    ASSERT_EQ(reserve("A", 1, 1), 0);
    silence(SM_ERROR_OPERATION);
    const std::string before = snapshot();
    EXPECT_EQ(ClearRoute(c(), "A", Segment(2), Line(4)), PXISA_TRIG_NOT_COMPLETED);
    EXPECT_EQ(route("A", 2, 1, 1), PXISA_TRIG_NOT_COMPLETED);
    EXPECT_EQ(snapshot(), before);
    // The oldest line is routed: the clear stops there and releases nothing.
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "A"), PXISA_TRIG_NOT_COMPLETED);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(GetLineInformation(c(), Segment(2), Line(4)).state, kPXISA_Trig_Routed);
    EXPECT_EQ(GetLineInformation(c(), Segment(3), Line(6)).state, kPXISA_Trig_Routed);
    EXPECT_EQ(bus.writes(), 2);
    EXPECT_EQ(disagreement(), "");
    EXPECT_FALSE(c().fault);

    answer();
    EXPECT_EQ(ClearAllRoutesAndReservations(c(), "A"), 0);
    EXPECT_TRUE(c().owner_lists.empty());
    EXPECT_EQ(bus.registers[0x1C], 0xFF00);
    EXPECT_EQ(bus.registers[0x1E], 0xFF00);
}

// The system module's own codes for a held or broken SMBus mutex are not trigger statuses: -7
// read as "held by another label", -6 as "routed". Only its -8 faults the chassis.
TEST_F(BusFaultTest, DriverCodesBecomeNotCompletedExceptFault) {
    const struct {
        int32_t driver;
        int expected;
    } rows[] = {
        {SM_ERROR_MUTEX_TIMEOUT, PXISA_TRIG_NOT_COMPLETED},
        {SM_ERROR_MUTEX, PXISA_TRIG_NOT_COMPLETED},
        {SM_ERROR_INVALID_PARAMETER, PXISA_TRIG_NOT_COMPLETED},
        {SM_ERROR_NO_DRIVER, PXISA_TRIG_NOT_COMPLETED},
        {-8, PXISA_TRIG_FAULTED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.driver);
        test::Kqv20Chassis fresh;
        ChassisRecord& f = *fresh.chassis;
        ASSERT_EQ(SetReservation(f, "A", Segment(2), Line(4), 1), 0);
        ASSERT_EQ(SetReservation(f, "A", Segment(2), Line(5), 1), 0);
        ASSERT_EQ(SetRoute(f, "A", Segment(1), Line(5), Segment(2), Line(5)), 0);
        fresh.bus.read_status = {row.driver};
        EXPECT_EQ(SetRoute(f, "A", Segment(1), Line(4), Segment(2), Line(4)), row.expected);
        if (row.expected == PXISA_TRIG_FAULTED) {
            EXPECT_TRUE(f.fault);
            continue;
        }
        fresh.bus.read_status = {0, row.driver};
        EXPECT_EQ(ClearRoute(f, "A", Segment(2), Line(5)), row.expected);
        fresh.bus.write_status = {row.driver};
        EXPECT_EQ(ClearAllRoutesAndReservations(f, "A"), row.expected);
        EXPECT_FALSE(f.fault);
        EXPECT_EQ(fresh.disagreement(), "");
    }
}

}  // namespace
}  // namespace qor::svc
