// The trigger methods through the service's method registry, as the RPC server calls them.
#include <gtest/gtest.h>

#include "qorsvctest/fake_smbus.h"
#include "qortest/test_host.h"
#include "qorsvc/method_registry.h"
#include "qorsvc/service_modules.h"

namespace qor::svc {
namespace {

using test::FakeHost;
using test::FakeSmbus;

// Fixture that opens one chassis per test through the method registry and keeps its session for
// later calls. The bus and host are new each time, while the chassis records outlive a test.
struct MethodsTest : testing::Test {
    FakeSmbus bus;
    FakeHost host;
    // Stays -1, which names no chassis, when an assertion in SetUp stops it early.
    int session = -1;

    // Each test describes its own chassis (its own serial number) in the shared table.
    void SetUp() override {
        register_open_chassis_module();
        register_line_module();
        host.smbus = FakeSmbus::entry();
        // Test names are unique within the suite, so a reservation or a fault left by one test is
        // not met again by the next.
        const std::string serial = testing::UnitTest::GetInstance()->current_test_info()->name();
        host.files["pxiesys.ini"] = test::kqv20_description(1, serial);
        // The registry's host now points into this fixture, so TearDown has to take it away before
        // the fixture is destroyed.
        set_service_open_chassis_host(&host);
        const Outcome r = methods().call("OpenChassis", Value::array({1}));
        ASSERT_FALSE(r.is_error());
        ASSERT_EQ(r.result[0], 0);
        session = r.result[1].get<int>();
    }
    void TearDown() override { set_service_open_chassis_host(nullptr); }

    Value call(const char* method, Value params) {
        // A trigger failure such as -3 comes back inside the result; only a refused call, such as
        // one with wrong parameter types, is an error here. The check is an EXPECT because ASSERT
        // needs a function returning void.
        const Outcome r = methods().call(method, params);
        EXPECT_FALSE(r.is_error()) << method << " " << r.error_message;
        return r.result;
    }
};

TEST_F(MethodsTest, OpenChassis) {
    // Same chassis: same session and nothing bound again.
    EXPECT_EQ(call("OpenChassis", Value::array({1})), Value::array({0, session}));
    // The one bind is SetUp's opening.
    EXPECT_EQ(host.binds, 1);
    // The description holds chassis 1 only.
    EXPECT_EQ(call("OpenChassis", Value::array({2})), Value::array({-3, -1}));
    // Without the description even a chassis already open is refused, so an existing record alone
    // is not enough to answer with its session.
    host.files.clear();
    EXPECT_EQ(call("OpenChassis", Value::array({1})), Value::array({-3, -1}));
    EXPECT_TRUE(bus.log.empty());
}

TEST_F(MethodsTest, ReservationsRoutesAndInformation) {
    const Value s = session;
    EXPECT_EQ(call("SetReservation", {s, "A", 2, 5, 1}), 0);
    EXPECT_EQ(call("SetReservation", {s, "B", 2, 5, 1}), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(call("SetRoute", {s, "A", 1, 5, 2, 5}), 0);
    EXPECT_EQ(call("GetLineInformation", {s, "anyone", 2, 5}), Value::array({0, 2, 1, 5, "A"}));
    // A line without a route names itself as its source.
    EXPECT_EQ(call("GetLineInformation", {s, "", 3, 1}), Value::array({0, 0, 3, 1, ""}));
    EXPECT_EQ(call("GetLineInformation", {s, "", 7, 1}), Value::array({-3}));
    // Segment 9 does not exist, so index 2 is blamed. The next call takes the first two lines,
    // which shows that this one reserved neither.
    EXPECT_EQ(call("SetReservationMultiple", {s, "A", {1, 1, 9}, {0, 1, 0}}), Value::array({-3, 2}));
    EXPECT_EQ(call("SetReservationMultiple", {s, "A", {1, 1}, {0, 1}}), Value::array({0, -1}));
    EXPECT_EQ(call("ClearRoute", {s, "B", 2, 5}), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(call("ClearRoute", {s, "A", 2, 5}), 0);
    // Works without a new reservation because ClearRoute leaves the line reserved for A. The route
    // now uses the bridge between segments 2 and 3.
    EXPECT_EQ(call("SetRoute", {s, "A", 3, 5, 2, 5}), 0);
    EXPECT_EQ(call("ClearAllRoutesAndReservations", {s, "A"}), 0);
    // The route from segment 3 had cleared bit 13 and set bit 5, giving 0xDF20; 0xFF00 means that
    // no line is driven.
    EXPECT_EQ(bus.registers[0x1E], 0xFF00);
    EXPECT_EQ(call("GetLineInformation", {s, "", 2, 5}), Value::array({0, 0, 2, 5, ""}));
}

TEST_F(MethodsTest, NamedParameters) {
    // A list made only of pairs that start with a string becomes an object, so these go by name;
    // the other tests pass arrays, by position.
    Value p = {{"session", session}, {"label", "A"}, {"bus", 1}, {"line", 3}, {"reserve", 1}};
    EXPECT_EQ(call("SetReservation", p), 0);
    EXPECT_EQ(call("GetLineInformation", {{"session", session}, {"label", ""}, {"bus", 1}, {"line", 3}}),
              Value::array({0, 1, 1, 3, "A"}));
}

TEST_F(MethodsTest, WrongParametersChangeNothing) {
    const Value s = session;
    ASSERT_EQ(call("SetReservation", {s, "A", 2, 5, 1}), 0);
    struct Row {
        const char* method;
        // Missing arguments, wrong types and wrong list elements, then a number too large:
        // 4294967296 is 2^32, which cut to 32 bits would be 0 and release the line reserved above.
        Value params;
    } rows[] = {
        {"SetRoute", {s, "A", 1, 5, 2}},
        {"SetRoute", {s, "A", 1, 5, 2, "5"}},
        {"SetReservation", {s, 1, 2, 5, 0}},
        {"SetReservationMultiple", {s, "A", {2}, 5}},
        {"SetReservationMultiple", {s, "A", {2, "x"}, {5, 6}}},
        {"ClearAllRoutesAndReservations", {s}},
        {"OpenChassis", Value::array({"1"})},
        {"SetReservation", {s, "A", 2, 5, 4294967296LL}},
    };
    // Goes to the registry directly, since call() expects no error.
    for (const auto& row : rows) {
        const Outcome r = methods().call(row.method, row.params);
        EXPECT_EQ(r.error_code, kInvalidParams) << row.method << " " << row.params.dump();
    }
    EXPECT_EQ(call("GetLineInformation", {s, "", 2, 5}), Value::array({0, 1, 2, 5, "A"}));
    EXPECT_TRUE(bus.log.empty());
}

TEST_F(MethodsTest, SessionsThatNameNoChassisAreRefused) {
    const int unknown[] = {-1, session + 1000, INT32_MIN, INT32_MAX};
    for (int s : unknown) {
        EXPECT_EQ(call("SetReservation", {s, "A", 1, 0, 1}), PXISA_TRIG_INVALID) << s;
        EXPECT_EQ(call("SetReservationMultiple", {s, "A", {1}, {0}}), Value::array({-3, -1}));
        EXPECT_EQ(call("GetLineInformation", {s, "A", 1, 0}), Value::array({-3}));
        EXPECT_EQ(call("SetRoute", {s, "A", 1, 0, 2, 0}), PXISA_TRIG_INVALID);
        EXPECT_EQ(call("ClearRoute", {s, "A", 2, 0}), PXISA_TRIG_INVALID);
        EXPECT_EQ(call("ClearAllRoutesAndReservations", {s, "A"}), PXISA_TRIG_INVALID);
    }
    // The real chassis did not take the line that the refused calls named.
    EXPECT_EQ(call("GetLineInformation", {session, "", 1, 0}), Value::array({0, 0, 1, 0, ""}));
}

TEST_F(MethodsTest, FailedOpenLeavesASessionThatNamesNothing) {
    // A chassis whose type has no bridge control gets a record but never a usable session.
    std::string text = test::kqv20_description(3, "other");
    // The 7 characters replaced are the five of the name and its two quotes.
    text.replace(text.find("\"KQV20\""), 7, "\"KQV21\"");
    host.files["pxiesys.ini"] = text;
    EXPECT_EQ(call("OpenChassis", Value::array({3})), Value::array({-3, -1}));
    // The caller was told only -1, so the numbers following its own session are tried in case the
    // record took one.
    for (int s = session + 1; s < session + 4; ++s)
        EXPECT_EQ(call("GetLineInformation", {s, "", 1, 0}), Value::array({-3}));
}

TEST_F(MethodsTest, ChassisWithoutTriggerBusesAnswersAsAKnownSession) {
    std::string text = test::kqv20_description(4, "no-buses");
    const std::string q = "TriggerBusList = \"1,2,3\"";
    // Should the description's wording change, find gives npos and replace throws, so the test
    // cannot go on with an ordinary chassis.
    text.replace(text.find(q), q.size(), "TriggerBusList = \"0\"");
    host.files["pxiesys.ini"] = text;
    const Value opened = call("OpenChassis", Value::array({4}));
    ASSERT_EQ(opened[0], 0);
    const Value s = opened[1];
    EXPECT_EQ(call("ClearAllRoutesAndReservations", {s, "A"}), 0);
    // Index 0 blames the first element; an unknown session answers -1 there.
    EXPECT_EQ(call("SetReservationMultiple", {s, "A", {1}, {0}}), Value::array({-3, 0}));
    EXPECT_EQ(call("SetReservation", {s, "A", 1, 0, 1}), PXISA_TRIG_INVALID);
    EXPECT_EQ(call("GetLineInformation", {s, "A", 1, 0}), Value::array({-3}));
    EXPECT_EQ(call("OpenChassis", Value::array({4})), opened);
}

TEST_F(MethodsTest, FaultStateThroughTheMethods) {
    const Value s = session;
    ASSERT_EQ(call("SetReservation", {s, "A", 2, 5, 1}), 0);
    // Fails one write only. The bus works again afterwards, so the later refusals come from the
    // fault kept in the chassis record.
    bus.write_status = {-8};
    EXPECT_EQ(call("SetRoute", {s, "A", 1, 5, 2, 5}), PXISA_TRIG_FAULTED);
    EXPECT_EQ(call("SetReservation", {s, "A", 1, 0, 1}), PXISA_TRIG_FAULTED);
    EXPECT_EQ(call("SetReservationMultiple", {s, "A", {1}, {0}}), Value::array({-8, -1}));
    EXPECT_EQ(call("GetLineInformation", {s, "A", 1, 0}), Value::array({-8}));
    EXPECT_EQ(call("SetRoute", {s, "A", 1, 5, 2, 5}), PXISA_TRIG_FAULTED);
    EXPECT_EQ(call("ClearRoute", {s, "A", 2, 5}), PXISA_TRIG_FAULTED);
    EXPECT_EQ(call("ClearAllRoutesAndReservations", {s, "A"}), PXISA_TRIG_FAULTED);
    // Opening the chassis again does not clear the fault.
    EXPECT_EQ(call("OpenChassis", Value::array({1})), Value::array({0, session}));
    EXPECT_EQ(call("GetLineInformation", {s, "A", 1, 0}), Value::array({-8}));
}

}  // namespace
}  // namespace qor::svc
