// pxitrig as a user runs it: the client library against a scripted stand-in for the service, and
// the PXI Express trigger manager on a root without qorsys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qorpxi/pxisa_trig.h"
#include "qorsvctest/fake_service.h"
#include "qortest/service_fixture.h"

namespace qor::pxitrig::test {
namespace {

using Json = nlohmann::json;
using svc::test::run;
using svc::test::RunResult;
using trigclient::test::FakeService;

// Runs the pxitrig program against a temporary root that holds both trigger manager DLLs, while
// FakeService answers the client library. A test queues its replies before it calls pxitrig(), in
// the order the client will ask, because a reply out of place would be taken for the answer to
// another request.
class Pxitrig : public ::testing::Test {
protected:
    // Both DLLs have to be in System32 before the program starts. The port comes from the already
    // constructed service_, so that the client library connects to the fake.
    void SetUp() override {
        std::filesystem::copy_file(CLIENT_DLL_PATH, root_.path() + "/drive_c/Windows/System32/QORPXITrigMgr.dll");
        std::filesystem::copy_file(EXPRESS_DLL_PATH, root_.path() + "/drive_c/Windows/System32/QORPXIeTMDu.dll");
        svc::test::set_dword("Port", service_.port());
    }
    // Puts --root ahead of the test's own arguments, so args can begin with further global options
    // or with a subcommand.
    RunResult pxitrig(std::vector<std::string> args) {
        std::vector<std::string> argv = {PXITRIG_PATH, "--root", root_.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    // value is pasted in as raw JSON, so text in it needs its own quotes: result("[0,4]") yields
    // "result":[0,4].
    static std::string result(const std::string& value) {
        return R"({"jsonrpc":"2.0","result":)" + value + R"(,"id":@ID})";
    }
    // A method's result that carries only its status.
    static std::string status_list(int status) { return "[" + std::to_string(status) + "]"; }

    // Declared before service_ so that it is destroyed after it: members go in reverse order of
    // declaration.
    svc::test::TempRoot root_{svc::test::TempRoot::Folders::windows_and_temp};
    FakeService service_;
};

// Each case is wrong in its form alone: a missing, surplus or non-numeric argument, an unknown
// name, or 1-2 where reserve-many wants SEGMENT:LINE. No reply is queued, since these must be
// rejected before the service is contacted.
TEST_F(Pxitrig, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"reserve", "1"},
        {"reserve", "a", "b"},
        {"--chassis", "x", "status"},
        {"status", "extra"},
        {"--no-such-flag", "status"},
        {"reserve-many", "1-2"},
    };
    for (const auto& args : cases) {
        RunResult r = pxitrig(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.code, 2) << shown << "\n" << r.out;
    }
    EXPECT_TRUE(service_.requests().empty()) << "a usage error reached the service";
}

TEST_F(Pxitrig, HelpSaysWhatClearClears) {
    RunResult r = pxitrig({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("of this label"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("other labels' lines stay"), std::string::npos) << r.out;
}

TEST_F(Pxitrig, StatusShowsSegmentsThatDoNotStartAtOne) {
    service_.answer(result("[0,4]"));
    service_.answer(result(status_list(PXISA_TRIG_INVALID)));  // bus 1 is not there
    for (int bus : {2, 3})
        for (int line = 0; line < 8; ++line)
            service_.answer(result("[0,0," + std::to_string(bus) + "," + std::to_string(line) + ",\"\"]"));
    // Refuses whatever is asked next, so the test does not depend on how many segments past 3 are
    // probed.
    service_.answer_always(result(status_list(PXISA_TRIG_INVALID)));
    RunResult r = pxitrig({"--json", "status"});
    ASSERT_EQ(r.code, 0) << r.out;
    // With exceptions off, text that is not JSON parses to a discarded value, for which contains()
    // is false, so the assertion can print the output instead of the test ending in an exception.
    Json table = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(table.contains("lines")) << r.out;
    ASSERT_EQ(table["lines"].size(), 16u);
    EXPECT_EQ(table["lines"][0]["segment"], 2);
    EXPECT_EQ(table["lines"][15]["segment"], 3);
    EXPECT_EQ(table["lines"][15]["line"], 7);
}

TEST_F(Pxitrig, AnIncompleteCallIsNotBlamedOnAStoppedServiceThatAnswered) {
    // A JSON-RPC error is still an answer, so the service is evidently running. The meaning is
    // compared whole, so an added hint about starting the service would fail the test.
    service_.answer_always(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":@ID})");
    RunResult r = pxitrig({"--json", "reserve", "1", "0"});
    EXPECT_EQ(r.code, 1);
    Json out = Json::parse(r.out, nullptr, false);
    EXPECT_EQ(out["status"], PXISA_TRIG_NOT_COMPLETED) << r.out;
    EXPECT_EQ(out["meaning"], "the call did not complete") << r.out;
}

TEST_F(Pxitrig, ExpressManagerWithoutItsDriverWarnsThatReservationsStayInTheProcess) {
    // Each stream is a temporary, closed at the end of its statement, so both files are complete
    // before the program reads them.
    std::ofstream(root_.path() + "/drive_c/Windows/pxisys.ini")
        << "[Chassis1]\nVendor=\"QOR Instruments Corporation\"\nModel=KQV20A\n";
    std::ofstream(root_.path() + "/drive_c/Windows/pxiesys.ini") << "[Chassis1]\nSerialNumber=7\n";
    RunResult r = pxitrig({"--pxie", "reserve", "1", "0"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("warning: the trigger state driver is not running"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    // The client library has no such driver to miss.
    service_.answer_always(result("[0,1]"));
    RunResult client = pxitrig({"--json", "clear"});
    EXPECT_EQ(client.out.find("warning"), std::string::npos) << client.out;
}

// What pxitrig says when a call cannot be made or fails: the call, the argument and its range, found
// before any request where the system description gives the range, else from the status.
TEST_F(Pxitrig, ADllThatDoesNotLoadIsALoadingErrorAndNothingIsSent) {
    const std::string missing = "C:\\Windows\\System32\\NoSuchTrigMgr.dll";
    RunResult r = pxitrig({"--dll", missing, "status"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("pxitrig: cannot load " + missing + " (error "), std::string::npos) << r.out;
    EXPECT_TRUE(service_.requests().empty());
}

struct MessageCase {
    std::vector<std::string> args;
    std::vector<std::string> answers;  // the service's replies after OpenChassis; none: nothing is sent
    int code;
    const char* says;
};

TEST_F(Pxitrig, MessagesNameTheCallTheArgumentAndItsRange) {
    // TriggerBusList is what lets segment 4 be refused as outside 1-3 without asking the service.
    std::ofstream(root_.path() + "/drive_c/Windows/pxisys.ini")
        << "[Chassis1]\nVendor=\"QOR Instruments Corporation\"\nModel=KQV20\nTriggerBusList=\"1,2,3\"\n";
    const std::string label300(300, 'x');
    // The index in a multiple reservation's reply counts from zero: "[-7,1]" is status -7 at
    // element 1, so for 2:0 and 2:1 the message names 2:1. The long labels sit just past or well
    // past their limits: 40 characters against 39 with --pxie, and 300 against 255 without it.
    const MessageCase cases[] = {
        {{"reserve", "1", "8"}, {}, 2, "SetReservation 1:8: line 8: lines are 0-7"},
        {{"release", "1", "-1"}, {}, 2, "line -1: lines are 0-7"},
        {{"reserve", "4", "0"}, {}, 2, "SetReservation 4:0: segment 4: chassis 1 has segments 1-3"},
        {{"route", "1", "4", "4", "4"}, {}, 2, "SetRoute 1:4 -> 4:4: segment 4: chassis 1 has segments 1-3"},
        {{"unroute", "2", "9"}, {}, 2, "ClearRoute 2:9: line 9: lines are 0-7"},
        {{"--chassis", "2", "status"}, {}, 2, "OpenChassis 2: chassis 2: the system has 1 chassis"},
        {{"--label", "", "status"}, {}, 2, "label: 1-255 characters"},
        {{"--label", label300, "status"}, {}, 2, "label: 1-255 characters"},
        {{"--pxie", "--label", std::string(40, 'y'), "reserve", "1", "0"}, {}, 2, "label: 1-39 characters"},
        {{"--pxie", "reserve", "1", "0"},
         {},
         2,
         "chassis 1 is a KQV20: the PXI trigger manager (C:\\Windows\\System32\\QORPXITrigMgr.dll) serves it; "
         "leave out --pxie"},
        {{"bogus"}, {}, 2, "unknown subcommand \"bogus\""},
        {{"--chassis", "1", "frobnicate", "1"}, {}, 2, "unknown subcommand \"frobnicate\""},
        {{"reserve-many", "3:0", "3:9"}, {}, 2, "SetReservationMultiple 3:9: line 9: lines are 0-7"},
        {{"reserve-many", "2:0", "2:1"}, {"[-7,1]"}, 1, "first failing element: 2:1"},
        {{"route", "1", "4", "2", "4"},
         {std::to_string(PXISA_TRIG_NOT_RESERVED)},
         1,
         "failed: SetRoute 1:4 -> 2:4: -4 the destination line is not reserved by this label (reserve it first)"},
        {{"unroute", "2", "4"},
         {std::to_string(PXISA_TRIG_INVALID)},
         1,
         "failed: ClearRoute 2:4: -3 invalid request (is the line routed?)"},
        {{"reserve", "2", "4"}, {"-7"}, 1, "failed: SetReservation 2:4: -7 the line is held by another label"},
    };
    for (const auto& c : cases) {
        // A new fake for each case keeps unread replies and recorded requests from carrying over.
        // The port has to be stored again, because SetUp pointed the client at service_.
        FakeService service;
        svc::test::set_dword("Port", service.port());
        service.answer(result("[0,4]"));
        for (const auto& a : c.answers) service.answer(result(a));
        RunResult r = pxitrig(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += (a.size() > 40 ? "<long label>" : a) + " ";
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << shown << "\n" << r.out;
        if (c.answers.empty()) {
            EXPECT_TRUE(service.requests().empty()) << shown << ": an argument out of range was sent";
        }
    }
}

TEST_F(Pxitrig, EveryHelpGivesRangesAndExitCodes) {
    for (const char* sub : {"status", "reserve", "release", "reserve-many", "route", "unroute", "clear"}) {
        RunResult r = pxitrig({sub, "--help"});
        EXPECT_EQ(r.code, 0) << sub;
        EXPECT_NE(r.out.find("LINE is 0-7"), std::string::npos) << sub << "\n" << r.out;
        EXPECT_NE(r.out.find("0 done, 1 the operation failed, 2 usage or loading error"), std::string::npos)
            << sub << "\n"
            << r.out;
    }
    RunResult r = pxitrig({"--help"});
    EXPECT_NE(r.out.find("reserve the destination line first"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qor::pxitrig::test
