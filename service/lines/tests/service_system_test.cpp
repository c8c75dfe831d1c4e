// The trigger methods of the running service: qorsys on a fresh root starts the service program,
// which binds the test system module driver through the registry; requests go over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "qorbase/fd.h"
#include "qortest/eventually.h"
#include "qortest/process.h"
#include "qortest/raw_client.h"
#include "qortest/test_host.h"
#include "qorpxi/testsm_root.h"

namespace qor::svc {
namespace {

using Json = nlohmann::json;

// Reduces a finished process to its exit code, so each step in SetUp can be checked against 0.
int run(std::vector<std::string> argv) { return qortest::run(std::move(argv)).code; }

// One HTTP exchange; the reply's body, or empty when the service did not answer.
std::string post(uint16_t port, const std::string& body) {
    return test::body_of(test::round_trip(port, test::post(body)));
}

// Gives each test its own root, port and running service. SetUp puts the driver, the registry
// values and the chassis description in place before qorsys boots, so the service finds them when
// it comes up. TearDown runs before the members are destroyed, so qorsys is shut down while its
// root still exists.
class ServiceSystemTest : public testing::Test {
protected:
    testsm::TestRoot root;
    uint16_t port = test::free_port();
    // Turns true once qorsys has started. gtest runs TearDown even after a failed ASSERT in SetUp,
    // and this flag keeps it from shutting down a qorsys that never came up.
    bool booted = false;
    int id = 1;

    void SetUp() override {
        // This is the host path of the program, used to run /install and /start; the registry
        // value in set_service_values names the same file in its Windows form.
        const std::string program = root.path() + "/drive_c/Windows/System32/QORPXITrigMgrSvc.exe";
        ASSERT_EQ(::symlink(SERVICE_PROGRAM_PATH, program.c_str()), 0);
        const std::string dll = root.install(QORTESTSM_DLL, "QORTestSM.dll");
        ASSERT_TRUE(testsm::TestRoot::register_library("QOR Instruments Corporation", "KQE-8426", dll));
        set_service_values();
        root.write_windows_file("pxiesys.ini",
                                test::kqv20_description(1, "SYS1", "") + test::kqv20_description(2, "SYS1", ""));
        ASSERT_EQ(run({QORSYS_PATH, "--root", root.path(), "--detach"}), 0);
        booted = true;
        ASSERT_EQ(run({program, "/install"}), 0);
        ASSERT_EQ(run({program, "/start"}), 0);
        // The service may not be listening yet when /start returns, so this polls. Any body counts
        // as an answer, even an error reply to the empty request.
        ASSERT_TRUE(qortest::eventually([&] { return !post(port, "{}").empty(); })) << "the service never answered";
    }
    void TearDown() override {
        if (booted) run({QORSYS_PATH, "--root", root.path(), "--shutdown"});
    }

    void set_service_values() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // REG_DWORD data is four bytes wide, so the 16-bit port is widened first and the address
        // of the copy is passed.
        const DWORD p = port;
        const std::string service = "C:\\Windows\\System32\\QORPXITrigMgrSvc.exe /run";
        RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&p), sizeof p);
        // The length of a REG_SZ value includes the terminating null, hence size() + 1.
        RegSetValueExA(key, "Service", 0, REG_SZ, reinterpret_cast<const BYTE*>(service.c_str()),
                       DWORD(service.size() + 1));
        RegCloseKey(key);
    }

    // The whole response object of one call.
    Json call_raw(const std::string& method, const Json& params) {
        // Every inner pair begins with a string, so nlohmann builds an object here, while a params
        // argument such as {1} becomes the array [1]. The counter gives each request of a test a
        // different id.
        const Json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id++}};
        const std::string body = post(port, request.dump());
        // With exceptions turned off, an empty or malformed body gives a discarded value instead
        // of a throw, and call then reports the lack of a result.
        return Json::parse(body, nullptr, false);
    }
    Json call(const std::string& method, const Json& params) {
        const Json r = call_raw(method, params);
        // EXPECT is used because gtest's ASSERT macros need a function returning void. An error
        // reply fails here with its text and yields null to the caller.
        EXPECT_TRUE(r.contains("result")) << method << " " << r.dump();
        return r.value("result", Json());
    }
};

TEST_F(ServiceSystemTest, TriggerMethodsDriveTheBridgesThroughTheDriver) {
    // The driver runs inside the service process, yet its counters and bridge registers can be
    // read here, so the test sees what reached the bus and not just what the service replied.
    auto& s = root.state();
    const Json open = call("OpenChassis", {1});
    ASSERT_EQ(open[0], 0);
    const int session = open[1];
    // Chassis 2 is the same chassis (same serial number and model): same session, nothing loaded
    // or asked again, and no bus traffic at all from opening.
    EXPECT_EQ(call("OpenChassis", {2}), Json::array({0, session}));
    // No chassis 3 is described in pxiesys.ini, so opening it gives an error and -1 in place of a
    // session.
    EXPECT_EQ(call("OpenChassis", {3}), Json::array({-3, -1}));
    EXPECT_EQ(s.attaches.load(), 1);
    EXPECT_EQ(s.get_name_calls.load(), 1);
    EXPECT_EQ(s.reads.load() + s.writes.load(), 0);

    EXPECT_EQ(call("SetReservation", {session, "A", 2, 4, 1}), 0);
    EXPECT_EQ(call("SetReservation", {session, "B", 2, 4, 1}), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(call("SetRoute", {session, "A", 1, 4, 2, 4}), 0);
    EXPECT_EQ(s.bridge0.load(), 0xEF00);
    // The reply holds the status, the line's state (2 while routed, 1 when just reserved, 0 when
    // free), the source segment and line, and the label.
    EXPECT_EQ(call("GetLineInformation", {session, "", 2, 4}), Json::array({0, 2, 1, 4, "A"}));
    EXPECT_EQ(call("SetReservationMultiple", {session, "B", {1, 1, 9}, {4, 5, 0}}), Json::array({-3, 2}));
    EXPECT_EQ(call("SetReservationMultiple", {session, "B", {1, 3}, {4, 4}}), Json::array({0, -1}));
    // Segment 1 from 2 would drive bridge 0 back against A's route.
    EXPECT_EQ(call("SetRoute", {session, "B", 2, 4, 1, 4}), PXISA_TRIG_ROUTED);
    // B may use segment 2 as its source although A holds that line; the destination, segment 3, is
    // the one B has reserved.
    EXPECT_EQ(call("SetRoute", {session, "B", 2, 4, 3, 4}), 0);
    EXPECT_EQ(s.bridge1.load(), 0xEF00);
    // Clearing by label releases bridge 1, which B drove. A's reservation survives it, as the last
    // check of this test shows.
    EXPECT_EQ(call("ClearAllRoutesAndReservations", {session, "B"}), 0);
    EXPECT_EQ(s.bridge1.load(), 0xFF00);
    // A route is cleared by its destination. The line stays reserved for A afterwards, so its
    // state falls from 2 to 1 and it names itself as source again.
    EXPECT_EQ(call("ClearRoute", {session, "A", 2, 4}), 0);
    EXPECT_EQ(s.bridge0.load(), 0xFF00);
    EXPECT_EQ(call("GetLineInformation", {session, "", 2, 4}), Json::array({0, 1, 2, 4, "A"}));
}

TEST_F(ServiceSystemTest, BadSessionsAndParametersTouchNothing) {
    const int session = call("OpenChassis", {1})[1];
    ASSERT_EQ(call("SetReservation", {session, "A", 2, 4, 1}), 0);
    // With one session open, these are a negative number, the number just after the open one, and
    // one far beyond it.
    for (int bad : {-1, session + 1, 1000}) {
        EXPECT_EQ(call("SetReservation", {bad, "A", 2, 4, 0}), PXISA_TRIG_INVALID) << bad;
        EXPECT_EQ(call("GetLineInformation", {bad, "", 2, 4}), Json::array({-3})) << bad;
        EXPECT_EQ(call("ClearAllRoutesAndReservations", {bad, "A"}), PXISA_TRIG_INVALID) << bad;
    }
    // SetRoute takes six parameters. With five, the reply is a JSON-RPC error, -32602 for invalid
    // params, so call_raw is used because call would report the missing result as a failure.
    const Json five = call_raw("SetRoute", {session, "A", 1, 4, 2});
    EXPECT_EQ(five["error"]["code"], -32602);
    EXPECT_EQ(call("SetReservation", {session, "A", 2, 4, 2}), PXISA_TRIG_INVALID);
    EXPECT_EQ(call("SetReservationMultiple", {session, "A", {1, 1}, {0}}), Json::array({-3, 1}));
    EXPECT_EQ(call("SetReservationMultiple", {session, "A", {1, 1}, {0, 0}}), Json::array({-3, 1}));
    EXPECT_EQ(call("GetLineInformation", {session, "", 2, 4}), Json::array({0, 1, 2, 4, "A"}));
    // Entry 0 of both refused batches was valid by itself, yet the line is still free: a refused
    // batch leaves none of its reservations behind.
    EXPECT_EQ(call("GetLineInformation", {session, "", 1, 0}), Json::array({0, 0, 1, 0, ""}));
    // The one accepted reservation caused no bus write either; reservations are kept by the
    // service without touching the bridges.
    EXPECT_EQ(root.state().writes.load(), 0);
}

TEST_F(ServiceSystemTest, FaultingBusStopsTheChassis) {
    auto& s = root.state();
    const int session = call("OpenChassis", {1})[1];
    ASSERT_EQ(call("SetReservation", {session, "A", 2, 4, 1}), 0);
    // From here on the driver answers writes with -8, and the next SetRoute is the call that runs
    // into it.
    s.write_status = -8;
    EXPECT_EQ(call("SetRoute", {session, "A", 1, 4, 2, 4}), PXISA_TRIG_FAULTED);
    // Counted after the failing route, which may itself have written. The equal count at the end
    // proves that the later calls are refused without trying the bus again, including reservations
    // and queries that need no write.
    const int writes = s.writes.load();
    EXPECT_EQ(call("SetReservation", {session, "A", 1, 0, 1}), PXISA_TRIG_FAULTED);
    EXPECT_EQ(call("SetReservationMultiple", {session, "A", {1}, {0}}), Json::array({-8, -1}));
    EXPECT_EQ(call("GetLineInformation", {session, "", 2, 4}), Json::array({-8}));
    EXPECT_EQ(call("SetRoute", {session, "A", 1, 4, 2, 4}), PXISA_TRIG_FAULTED);
    EXPECT_EQ(call("ClearRoute", {session, "A", 2, 4}), PXISA_TRIG_FAULTED);
    EXPECT_EQ(call("ClearAllRoutesAndReservations", {session, "A"}), PXISA_TRIG_FAULTED);
    EXPECT_EQ(s.writes.load(), writes);
}

}  // namespace
}  // namespace qor::svc
