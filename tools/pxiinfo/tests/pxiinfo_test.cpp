// pxiinfo on booted roots of the shipped machines, as a user runs it: qor-setup makes the root,
// qorsys boots it, other processes (pxitrig, qor-machine) reserve, route, fault the SMBus and stop
// the service, and pxiinfo's report, release and web page must show what they did.
#include <signal.h>

#include <cstdio>
#include <map>

#include "child_process.h"
#include "qorpxi/pxisa_trig.h"
#include "qortest/shipped_root.h"
#include "qorbase/fd.h"

namespace qortest {
namespace {

// Runs the real program against the booted root of the base fixture. The helpers check exit codes
// and parse output, so a test can compare what other processes did with what the report says.
class Pxiinfo : public ShippedRoot {
protected:
    RunResult pxiinfo(std::vector<std::string> args) {
        // The root goes in front of the caller's arguments, so it precedes a subcommand such as
        // release.
        args.insert(args.begin(), {PXIINFO_PATH, "--root", root_.path()});
        return run(args);
    }

    // The JSON document of `pxiinfo --json ...`; the DLLs' trace lines on standard error come first.
    Json pxiinfo_json(std::vector<std::string> args, int want_code = 0) {
        // With pxiinfo() adding its own part in front, the command reads: program, --root, the
        // root, --json, then the caller's arguments.
        args.insert(args.begin(), "--json");
        const RunResult r = pxiinfo(args);
        EXPECT_EQ(r.code, want_code) << r.out;
        // The document is indented, so it starts with a line holding only a brace. For
        // "trace\n{\n" the match is at 5 and the document at 6. If no such line follows other
        // output, the text is parsed from its start.
        const size_t at = r.out.rfind("\n{\n") == std::string::npos ? 0 : r.out.find("\n{\n") + 1;
        Json j = Json::parse(r.out.substr(at), nullptr, false);
        // The failure is recorded but the discarded value is still returned, so a caller that
        // indexes it may fail again further on.
        if (j.is_discarded()) ADD_FAILURE() << "pxiinfo said: " << r.out;
        return j;
    }

    // Looks the segment up by its number but takes the line by its position, so it relies on the
    // lines being listed from 0 without gaps. The result refers into the caller's report and is
    // valid only as long as that lives.
    static const Json& line(const Json& chassis, int segment, int line) {
        // Static, so the reference returned for an absent segment stays valid after the call.
        static const Json none;
        for (const auto& s : chassis["trigger"]["segments"])
            if (s["segment"] == segment) return s["lines"][line];
        return none;
    }

    // Returns void because the ASSERT macros need that. A failure ends this helper but not the
    // test that called it.
    void machine(std::vector<std::string> args) {
        std::string out;
        ASSERT_EQ(machine_tool(args, &out), 0) << out;
    }
};

TEST_F(Pxiinfo, Kqv20ReportShowsTheChassisModulesAndTheLinesOtherProcessesHold) {
    boot("kqv20", true);
    // A fatal assertion in a called function leaves only that function, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
    ASSERT_EQ(pxitrig("scope", {"reserve", "2", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("scope", {"route", "1", "4", "2", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("dmm", {"reserve", "3", "1"})["status"], 0);

    const Json r = pxiinfo_json({});
    ASSERT_EQ(r["chassis"].size(), 1u) << r.dump(1);
    const Json& c = r["chassis"][0];
    EXPECT_EQ(c["model"], "KQV20");
    EXPECT_EQ(c["serial"], "KQV20-000101");
    EXPECT_EQ(c["trigger_buses"], Json::array({1, 2, 3}));
    // The enumeration DLL finds the same chassis on the PCI roots the description names.
    bool enumerated = false;
    for (const auto& m : r["enumeration"]["models"])
        if (m["model"] == "KQV20") {
            EXPECT_EQ(m["count"], 1);
            // Two separate parts of the report must name the same PCI roots.
            EXPECT_EQ(m["chassis"][0]["root_buses"], c["pci_root_buses"]);
            enumerated = true;
        }
    EXPECT_TRUE(enumerated) << r["enumeration"].dump();

    const Json& sm = c["system_modules"];
    EXPECT_EQ(sm["library"], "C:\\Windows\\System32\\QORPXIeSMDu.dll");
    EXPECT_TRUE(sm["error"].is_null()) << sm.dump();
    ASSERT_EQ(sm["modules"].size(), 1u) << sm.dump();
    const Json& m = sm["modules"][0];
    EXPECT_EQ(m["name"], "KQE-8426_1");
    EXPECT_EQ(m["address"], "QORSMBUS::0::31::3::0");
    EXPECT_EQ(m["information"]["MaxLink1WidthIn2LinkMode"], 8);
    EXPECT_TRUE(m["information"].contains("NumberOfValidLinks")) << m.dump();
    EXPECT_EQ(m["eeprom"]["vendor"], kVendor);
    EXPECT_EQ(m["eeprom"]["model"], "KQV20");
    EXPECT_EQ(m["eeprom"]["serial"], "KQV20-000101");
    EXPECT_TRUE(m["eeprom"]["checksum_valid"].get<bool>());

    // Read from the hardware: bridge 0 passes line 4 upward, bridge 1 passes nothing.
    EXPECT_EQ(c["bridges"]["register_0x1C"], "0xEF00");
    // Only the enable byte is compared: with 0xFF there nothing passes, so the direction bits have
    // no effect.
    EXPECT_EQ(c["bridges"]["register_0x1E"].get<std::string>().substr(0, 4), "0xFF");
    const Json& routed = line(c, 2, 4);
    EXPECT_EQ(routed["state"], "routed");
    EXPECT_EQ(routed["owner"], "scope");
    // The source is the route as requested, and driven_by must agree with it according to the
    // bridge registers.
    EXPECT_EQ(routed["source"], (Json{{"segment", 1}, {"line", 4}}));
    EXPECT_EQ(routed["driven_by"], Json::array({1}));
    EXPECT_FALSE(routed["two_drivers"].get<bool>());
    EXPECT_EQ(line(c, 3, 1)["state"], "reserved");
    EXPECT_EQ(line(c, 3, 1)["owner"], "dmm");
    // Using a line as a route's source doesn't reserve it.
    EXPECT_EQ(line(c, 1, 4)["state"], "not reserved");

    // The shipped machine's two instruments, named by the peripheral enumeration.
    const Json& ins = r["instruments"];
    EXPECT_TRUE(ins["error"].is_null()) << ins.dump();
    ASSERT_EQ(ins["modules"].size(), 2u) << ins.dump();
    for (const auto& i : ins["modules"]) {
        // Both names are built from the bus number: bus 8 would give "PXI0::8-0.0::INSTR" and a
        // device path ending in 8.
        const std::string bus = std::to_string(i["bus"].get<int>());
        EXPECT_EQ(i["resource"], "PXI0::" + bus + "-0.0::INSTR");
        EXPECT_EQ(i["device"], "\\\\?\\qor-pxi-message" + bus);
        EXPECT_GT(i["slot"].get<int>(), 0);
    }
    // With the VISA library built beside pxiinfo, each instrument's register window comes from it.
    if (ins["visa"]["error"].is_null()) {
        for (const auto& i : ins["modules"]) {
            ASSERT_TRUE(i["visa"].is_object()) << i.dump();
            EXPECT_EQ(i["visa"]["bus"], i["bus"]);
            EXPECT_EQ(i["visa"]["slot"], i["slot"]);
            EXPECT_GT(i["visa"]["window"]["size"].get<int>(), 0) << i.dump();
        }
        EXPECT_EQ(ins["modules"][0]["visa"]["window"]["base"], "0xD0020000");
    } else {
        EXPECT_NE(ins["visa"]["error"].get<std::string>().find("no VISA library"), std::string::npos);
    }
    // Without one, pxiinfo says so and reports the instruments from the enumeration alone.
    const Json novisa = pxiinfo_json({"--visa", root_.path() + "/no-such-libqorvisa.so"});
    EXPECT_NE(novisa["instruments"]["visa"].value("error", "").find("no VISA library"), std::string::npos);
    EXPECT_EQ(novisa["instruments"]["modules"].size(), 2u);
    EXPECT_TRUE(novisa["instruments"]["modules"][0]["visa"].is_null());

    // The text form is checked by fragments, so its layout can change without breaking the test.
    const RunResult text = pxiinfo({});
    EXPECT_EQ(text.code, 0);
    for (const char* want :
         {"Chassis 1: QOR Instruments Corporation KQV20, serial KQV20-000101", "KQE-8426_1 at QORSMBUS::0::31::3::0",
          "checksum", "valid", "0x1C = 0xEF00", "scope", "1:4", "dmm", "PXI0::"})
        EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
}

TEST_F(Pxiinfo, Kqv20aLinesComeFromThePxieTriggerManagerOfOtherProcesses) {
    boot("kqv20a", false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pxitrig("awg", {"reserve", "2", "6"}, true)["status"], 0);
    // A downward route, from segment 3 to segment 2, so the driver expected below is 3. The KQV20
    // test covers the upward direction.
    ASSERT_EQ(pxitrig("awg", {"route", "3", "6", "2", "6"}, true)["status"], 0);
    const Json r = pxiinfo_json({});
    ASSERT_EQ(r["chassis"].size(), 1u);
    const Json& c = r["chassis"][0];
    EXPECT_EQ(c["trigger"]["manager"], "C:\\Windows\\System32\\QORPXIeTMDu.dll");
    EXPECT_EQ(line(c, 2, 6)["state"], "routed");
    EXPECT_EQ(line(c, 2, 6)["owner"], "awg");
    EXPECT_EQ(line(c, 2, 6)["source"], (Json{{"segment", 3}, {"line", 6}}));
    EXPECT_EQ(line(c, 2, 6)["driven_by"], Json::array({3}));
    // The lines were reserved by other processes, so releasing them here needs nothing but the
    // label.
    EXPECT_EQ(pxiinfo({"release", "--label", "awg"}).code, 0);
    const Json after = pxiinfo_json({});
    EXPECT_EQ(line(after["chassis"][0], 2, 6)["state"], "not reserved");
    // The high byte is back to 0xFF, so the release also closed the bridge and didn't just drop
    // the reservation.
    EXPECT_EQ(after["chassis"][0]["bridges"]["register_0x1E"].get<std::string>().substr(0, 4), "0xFF");
}

TEST_F(Pxiinfo, AFaultedSmbusIsReportedAndTheRestIsStillRead) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pxitrig("scope", {"reserve", "1", "2"})["status"], 0);
    machine({"fault", "inject", "no_ack"});
    const Json r = pxiinfo_json({});
    const Json& c = r["chassis"][0];
    const Json& m = c["system_modules"]["modules"][0];
    EXPECT_FALSE(m.contains("eeprom")) << m.dump();
    EXPECT_NE(m.value("eeprom_error", "").find("SM_ERROR_DEVICE"), std::string::npos) << m.dump();
    EXPECT_EQ(c["bridges"].value("error", ""), "the chassis' SMBus did not answer (system module status -1)")
        << c["bridges"].dump();
    EXPECT_FALSE(line(c, 2, 4).contains("driven_by"));
    EXPECT_EQ(line(c, 1, 2)["owner"], "scope");
    EXPECT_EQ(r["instruments"]["modules"].size(), 2u);
    const RunResult text = pxiinfo({});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("chassis EEPROM not read: PXISA_SystemModule_GetChassisEEPROM failed: SM_ERROR_DEVICE"),
              std::string::npos)
        << text.out;

    // A damaged EEPROM is shown with its bytes and flagged.
    machine({"fault", "clear"});
    machine({"set", "eeprom", "0x41", "0x58"});
    const Json damaged = pxiinfo_json({});
    const Json& e = damaged["chassis"][0]["system_modules"]["modules"][0];
    EXPECT_FALSE(e["eeprom"]["checksum_valid"].get<bool>()) << e.dump();
    EXPECT_EQ(e["eeprom"]["model"], "XQV20");
    EXPECT_NE(e.value("eeprom_error", "").find("SM_ERROR_CHECKSUM"), std::string::npos);
}

TEST_F(Pxiinfo, ALineWithTwoDriversIsMarked) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    // Both bridges drive segment 2's line 4: a state no trigger manager makes, set behind their back.
    machine({"set", "bridge", "0x1c", "0xEF00"});
    machine({"set", "bridge", "0x1e", "0xEF10"});
    const Json r = pxiinfo_json({});
    const Json& l = line(r["chassis"][0], 2, 4);
    EXPECT_EQ(l["driven_by"], Json::array({1, 3}));
    EXPECT_TRUE(l["two_drivers"].get<bool>());
    EXPECT_FALSE(line(r["chassis"][0], 2, 3)["two_drivers"].get<bool>());
    EXPECT_NE(pxiinfo({}).out.find("TWO DRIVERS"), std::string::npos);
}

TEST_F(Pxiinfo, AStoppedServiceIsNamedAndTheRestIsStillReported) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    const std::string program = root_.path() + "/drive_c/Windows/System32/QORPXITrigMgrSvc.exe";
    ASSERT_EQ(run({program, "/stop"}).code, 0);
    // The service may still be going down when the stop command returns, so the report is polled
    // until it names the cause.
    ASSERT_TRUE(eventually([&] {
        return pxiinfo_json({})["chassis"][0]["trigger"].value("error", "").find("not running") != std::string::npos;
    })) << pxiinfo({}).out;
    const Json r = pxiinfo_json({});
    const Json& c = r["chassis"][0];
    // The whole message is fixed here: the call that failed, its return code and the reason.
    // Changing any part of the wording breaks this test.
    EXPECT_EQ(c["trigger"]["error"],
              "OpenChassis failed: the call did not complete (-1): the trigger manager service is not running");
    // An empty list, not a missing key, so readers of the report can loop over it without a check.
    EXPECT_TRUE(c["trigger"]["segments"].empty());
    // The EEPROM and the instruments don't need the service and must stay in the report.
    EXPECT_EQ(c["system_modules"]["modules"][0]["eeprom"]["model"], "KQV20");
    EXPECT_EQ(r["instruments"]["modules"].size(), 2u);
}

TEST_F(Pxiinfo, ReleaseByLabelFreesOnlyThatLabelsLinesAndItsRoutes) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pxitrig("leaky", {"reserve", "2", "5"})["status"], 0);
    ASSERT_EQ(pxitrig("leaky", {"route", "1", "5", "2", "5"})["status"], 0);
    ASSERT_EQ(pxitrig("leaky", {"reserve", "3", "0"})["status"], 0);
    ASSERT_EQ(pxitrig("other", {"reserve", "1", "7"})["status"], 0);
    const Json done = pxiinfo_json({"release", "--label", "leaky"});
    EXPECT_TRUE(done["released"].get<bool>()) << done.dump();
    ASSERT_EQ(done["chassis"].size(), 1u);
    EXPECT_EQ(done["chassis"][0]["held"], Json::array({"2:5", "3:0"}));
    EXPECT_TRUE(done["chassis"][0]["still_held"].empty());
    const Json r = pxiinfo_json({});
    const Json& c = r["chassis"][0];
    EXPECT_EQ(line(c, 2, 5)["state"], "not reserved");
    EXPECT_EQ(line(c, 3, 0)["state"], "not reserved");
    EXPECT_EQ(line(c, 1, 7)["owner"], "other");
    EXPECT_EQ(c["bridges"]["register_0x1C"].get<std::string>().substr(0, 4), "0xFF");
    // Nothing left to release: said, and not a success.
    const RunResult again = pxiinfo({"release", "--label", "leaky"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.out.find("label \"leaky\" holds no trigger line"), std::string::npos) << again.out;
    EXPECT_EQ(pxiinfo({"release"}).code, 2);
    EXPECT_EQ(pxiinfo({"release", "--label", "x", "--all-leaked"}).code, 2);
    EXPECT_EQ(pxiinfo({"release", "--label", "x", "--orphans"}).code, 2);
}

TEST_F(Pxiinfo, AllLeakedReleasesOnlyLabelsWhoseProcessIsGone) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    // A process id that just ended, and one that runs (this test).
    const RunResult ended = run({"/bin/sh", "-c", "echo $$"});
    // The number after the @ is what ties a label to a process. atoi drops the newline that echo
    // adds.
    const std::string dead = "job@" + std::to_string(std::atoi(ended.out.c_str()));
    const std::string live = "job@" + std::to_string(::getpid());
    ASSERT_EQ(pxitrig(dead, {"reserve", "1", "1"})["status"], 0);
    ASSERT_EQ(pxitrig(live, {"reserve", "1", "2"})["status"], 0);
    // A label without a process id can't be judged, so it is listed as unknown and its line is
    // kept.
    ASSERT_EQ(pxitrig("plain", {"reserve", "1", "3"})["status"], 0);
    const Json r = pxiinfo_json({"release", "--all-leaked"});
    // With --all-leaked, "released" is a list with one entry per label. With --label it is a
    // single boolean.
    ASSERT_EQ(r["released"].size(), 1u) << r.dump();
    EXPECT_EQ(r["released"][0]["label"], dead);
    EXPECT_EQ(r["kept"], Json::array({live}));
    EXPECT_EQ(r["unknown"], Json::array({"plain"}));
    const Json after = pxiinfo_json({});
    // The report is read again, so the lines themselves are checked and not just what the release
    // said about them.
    EXPECT_EQ(line(after["chassis"][0], 1, 1)["state"], "not reserved");
    EXPECT_EQ(line(after["chassis"][0], 1, 2)["owner"], live);
    EXPECT_EQ(line(after["chassis"][0], 1, 3)["owner"], "plain");
}

// A service restarted with routes on the bridges knows none of them: the lines are shown driven with
// no owner, and only --orphans stops those drives; recorded routes stay.
TEST_F(Pxiinfo, LinesDrivenWithNoOwnerAreMarkedAndReleased) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pxitrig("scope", {"reserve", "2", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("scope", {"route", "1", "4", "2", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("dmm", {"reserve", "3", "1"})["status"], 0);
    ASSERT_EQ(pxitrig("dmm", {"route", "2", "1", "3", "1"})["status"], 0);
    const std::string program = root_.path() + "/drive_c/Windows/System32/QORPXITrigMgrSvc.exe";
    ASSERT_EQ(run({program, "/stop"}).code, 0);
    ASSERT_TRUE(eventually([&] { return pxitrig("probe", {"status"})["status"] == -1; }));
    ASSERT_EQ(run({program, "/start"}).code, 0);
    ASSERT_TRUE(eventually([&] { return pxitrig("probe", {"status"})["status"] == 0; }, std::chrono::seconds(20)));
    // The service starts with every line free and changes nothing on the bridges by itself.
    ASSERT_EQ(pxitrig("dmm", {"reserve", "2", "6"})["status"], 0);
    ASSERT_EQ(pxitrig("dmm", {"route", "1", "6", "2", "6"})["status"], 0);

    const Json r = pxiinfo_json({});
    const Json& c = r["chassis"][0];
    EXPECT_EQ(c["bridges"]["register_0x1C"], "0xAF00");
    EXPECT_EQ(line(c, 2, 4)["state"], "not reserved");
    EXPECT_TRUE(line(c, 2, 4)["driven_no_owner"].get<bool>()) << line(c, 2, 4).dump();
    EXPECT_TRUE(line(c, 3, 1)["driven_no_owner"].get<bool>());
    EXPECT_FALSE(line(c, 2, 6)["driven_no_owner"].get<bool>()) << "a recorded route";
    EXPECT_FALSE(line(c, 1, 0)["driven_no_owner"].get<bool>());
    EXPECT_NE(pxiinfo({}).out.find("driven, no owner"), std::string::npos);

    const RunResult text = pxiinfo({"release", "--orphans"});
    EXPECT_EQ(text.code, 0) << text.out;
    EXPECT_NE(text.out.find("chassis 1: stopped the bridge driving 2:4 from 1"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("chassis 1: stopped the bridge driving 3:1 from 2"), std::string::npos) << text.out;
    const Json after = pxiinfo_json({});
    const Json& a = after["chassis"][0];
    EXPECT_EQ(a["bridges"]["register_0x1C"], "0xBF00");
    EXPECT_EQ(a["bridges"]["register_0x1E"].get<std::string>().substr(0, 4), "0xFF");
    EXPECT_EQ(line(a, 2, 6)["driven_by"], Json::array({1}));
    EXPECT_FALSE(line(a, 2, 4)["driven_no_owner"].get<bool>());
    const Json nothing = pxiinfo_json({"release", "--orphans"});
    EXPECT_TRUE(nothing["released"].get<bool>());
    EXPECT_TRUE(nothing["chassis"][0]["cleared"].empty()) << nothing.dump();
    EXPECT_NE(pxiinfo({"release", "--orphans"}).out.find("no line is driven without an owner"), std::string::npos);
}

// The PXI Express manager copies the registers into its table: after --orphans its next route
// works from what the bridges hold.
TEST_F(Pxiinfo, OrphansOfAPxieChassisAreReleasedAndItsManagerSeesIt) {
    boot("kqv20a", false);
    if (HasFatalFailure()) return;
    // Set before any manager read the bridges: driven from before the table was made.
    machine({"set", "bridge", "0x1e", "0xFB04"});  // bridge 1 drives segment 2's line 2 from 3
    ASSERT_EQ(pxitrig("awg", {"reserve", "2", "2"}, true)["status"], 0);
    EXPECT_EQ(pxitrig("awg", {"route", "1", "2", "2", "2"}, true)["status"], PXISA_TRIG_ROUTED);
    const Json r = pxiinfo_json({});
    EXPECT_TRUE(line(r["chassis"][0], 2, 2)["driven_no_owner"].get<bool>()) << line(r["chassis"][0], 2, 2).dump();
    const Json done = pxiinfo_json({"release", "--orphans"});
    EXPECT_TRUE(done["released"].get<bool>()) << done.dump();
    EXPECT_EQ(done["chassis"][0]["cleared"], Json::array({"2:2 from 3"}));
    EXPECT_EQ(pxitrig("awg", {"route", "1", "2", "2", "2"}, true)["status"], 0);
    const Json after = pxiinfo_json({});
    EXPECT_EQ(line(after["chassis"][0], 2, 2)["source"], (Json{{"segment", 1}, {"line", 2}}));
    EXPECT_FALSE(line(after["chassis"][0], 2, 2)["driven_no_owner"].get<bool>());
}

// One HTTP/1.1 exchange with the page's server; the whole reply, headers included.
std::string http(uint16_t port, const std::string& request) { return qor::svc::test::round_trip(port, request); }

std::string get(uint16_t port, const std::string& path, const std::string& host = "") {
    // The connection goes to the given port either way. Only the header changes, which lets a test
    // reach the server under a foreign name.
    const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    // Connection: close makes the server end the connection after its reply, so the end of the
    // stream marks the end of the answer.
    return http(port, "GET " + path + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
}

std::string post(uint16_t port, const std::string& path, const std::string& type, const std::string& body) {
    // The Host is the server's own, so a refused post is refused for its path, type or body. The
    // length counts bytes, as HTTP requires.
    return http(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
}

using qor::svc::test::body_of;

TEST_F(Pxiinfo, ServeGivesThePageItsReportAndTheReleaseAction) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    Child server({PXIINFO_PATH, "--root", root_.path(), "serve", "--port", "0"}, 1,
                 std::regex(R"(127\.0\.0\.1:(\d+)/)"));
    const uint16_t port = uint16_t(std::atoi(server.match(1).c_str()));
    ASSERT_NE(port, 0);

    const std::string page = get(port, "/");
    EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
    EXPECT_NE(page.find("text/html"), std::string::npos);
    EXPECT_NE(page.find("/app.js"), std::string::npos);
    // The first response carries the report; the script then follows the event stream.
    EXPECT_NE(page.find("Chassis 1: QOR Instruments Corporation KQV20"), std::string::npos) << page;
    EXPECT_NE(page.find("<script type=\"application/json\" id=\"report-data\">{"), std::string::npos) << page;
    EXPECT_NE(get(port, "/app.js").find("new EventSource(\"/events\")"), std::string::npos);
    EXPECT_NE(get(port, "/style.css").find("text/css"), std::string::npos);
    EXPECT_NE(get(port, "/nothing").find("404"), std::string::npos);

    // A route made by another process after the first fetch is in the next one.
    Json before = Json::parse(body_of(get(port, "/report.json")), nullptr, false);
    ASSERT_FALSE(before.is_discarded());
    EXPECT_EQ(line(before["chassis"][0], 2, 1)["state"], "not reserved");
    ASSERT_EQ(pxitrig("scope", {"reserve", "2", "1"})["status"], 0);
    ASSERT_EQ(pxitrig("scope", {"route", "1", "1", "2", "1"})["status"], 0);
    Json after = Json::parse(body_of(get(port, "/report.json")), nullptr, false);
    ASSERT_FALSE(after.is_discarded());
    EXPECT_EQ(line(after["chassis"][0], 2, 1)["state"], "routed");
    EXPECT_EQ(line(after["chassis"][0], 2, 1)["owner"], "scope");
    EXPECT_EQ(after["chassis"][0]["bridges"]["register_0x1C"], "0xFD00");

    // Refused: another Host (DNS rebinding), a form post (cross-site), GET on the action, no label.
    EXPECT_NE(get(port, "/report.json", "attacker.example:" + std::to_string(port)).find("403"), std::string::npos);
    EXPECT_NE(post(port, "/release", "application/x-www-form-urlencoded", "label=scope").find("415"),
              std::string::npos);
    EXPECT_NE(get(port, "/release").find("405"), std::string::npos);
    EXPECT_NE(post(port, "/release", "application/json", R"({"label":""})").find("400"), std::string::npos);
    EXPECT_EQ(line(Json::parse(body_of(get(port, "/report.json")))["chassis"][0], 2, 1)["owner"], "scope");

    const Json released =
        Json::parse(body_of(post(port, "/release", "application/json", R"({"label":"scope"})")), nullptr, false);
    EXPECT_TRUE(released.value("released", false)) << released.dump();
    const Json last = Json::parse(body_of(get(port, "/report.json")), nullptr, false);
    EXPECT_EQ(line(last["chassis"][0], 2, 1)["state"], "not reserved");
}

// Five chassis, one controller: only chassis 1's slot-1 module (the KQE-8426) reaches an SMBus,
// its own backplane's. The others' link modules have no system module driver, and the report says
// so under their headings instead of showing chassis 1's EEPROM or bridges there.
TEST_F(Pxiinfo, OnMultiEachChassisShowsOnlyItsOwnHardwareAndARouteMovesOnlyItsBridges) {
    boot("multi", true);
    if (HasFatalFailure()) return;
    const std::string unreachable = "not reachable: no system module driver serves KQL-8301";
    const Json r = pxiinfo_json({});
    ASSERT_EQ(r["chassis"].size(), 5u) << r.dump(1);
    std::map<int, Json> before;
    std::vector<int> routable;
    for (const auto& c : r["chassis"]) {
        const int n = c["number"];
        before[n] = c["bridges"];
        // The LQV05's driver answers its own fixed image; no chassis shows another's.
        for (const auto& m : c["system_modules"].value("modules", Json::array()))
            for (const auto& other : r["chassis"])
                if (m.contains("eeprom") && other["number"] != n) {
                    EXPECT_NE(m["eeprom"]["serial"], other["serial"]) << "chassis " << n << " shows another's EEPROM";
                }
        if (c["slot1"]["model"] == "KQL-8301") {
            EXPECT_EQ(c["system_modules"]["error"], unreachable) << n;
            EXPECT_FALSE(c["system_modules"].contains("modules")) << n;
            if (c["trigger_buses"].size() > 1) {
                EXPECT_EQ(c["bridges"]["error"], unreachable) << n;
            }
        }
        if (c["bridges"].is_object() && c["bridges"]["error"].is_null()) routable.push_back(n);
    }
    // Chassis 1 (KQV20, the controller's own) is the one whose bridges can be driven.
    EXPECT_EQ(routable, std::vector<int>({1}));

    // The text shows chassis 1's serial under chassis 1's heading only.
    const std::string text = pxiinfo({}).out;
    const std::string serial = r["chassis"][0]["serial"];
    for (size_t at = text.find("\nChassis "); at != std::string::npos;) {
        const size_t next = text.find("\nChassis ", at + 1);
        const std::string section = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (section.rfind("\nChassis 1:", 0) != 0) {
            EXPECT_EQ(section.find(serial), std::string::npos) << section;
        }
        if (section.rfind("\nChassis 2:", 0) == 0) {
            EXPECT_NE(section.find(unreachable), std::string::npos) << section;
        }
        at = next;
    }

    // A route on chassis 2 is refused for the reason, before any call.
    const Json refused = pxitrig("A", {"--chassis", "2", "route", "1", "4", "2", "4"}, true);
    EXPECT_EQ(refused.value("error", ""), "chassis 2: " + unreachable) << refused.dump();

    // A route on each routable chassis moves its bridges and no other chassis'.
    for (int n : routable) {
        const bool pxie = r["chassis"][n - 1]["model"] != "KQV20";
        const std::string chassis = std::to_string(n);
        ASSERT_EQ(pxitrig("A", {"--chassis", chassis, "reserve", "2", "4"}, pxie)["status"], 0);
        ASSERT_EQ(pxitrig("A", {"--chassis", chassis, "route", "1", "4", "2", "4"}, pxie)["status"], 0);
        const Json after = pxiinfo_json({});
        for (const auto& c : after["chassis"]) {
            const int m = c["number"];
            if (m == n)
                EXPECT_EQ(c["bridges"]["register_0x1C"], "0xEF00") << "chassis " << m;
            else
                EXPECT_EQ(c["bridges"], before[m]) << "a route on chassis " << n << " changed chassis " << m;
        }
        ASSERT_EQ(pxitrig("A", {"--chassis", chassis, "clear"}, pxie)["status"], 0);
    }
}

// Waits at most `limit` for the server to close the connection; true when it did.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    timeval tv{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    return n == 0;
}

// A silent connection and one that sends half a request hold up nobody, and each is closed once its
// time is up.
TEST(PxiinfoServe, SlowAndSilentConnectionsHoldUpNoOne) {
    TempRoot root;
    Child server({PXIINFO_PATH, "--root", root.path(), "serve", "--port", "0", "--request-timeout-ms", "300"}, 1,
                 std::regex(R"(127\.0\.0\.1:(\d+)/)"));
    const uint16_t port = uint16_t(std::atoi(server.match(1).c_str()));
    ASSERT_NE(port, 0);
    auto silent = qor::svc::test::connect_loopback(port);
    auto slow = qor::svc::test::connect_loopback(port);
    ASSERT_TRUE(silent && slow);
    ASSERT_TRUE(qor::svc::test::send_all(slow.get(), "GET /style.css HTTP/1.1\r\nHo"));
    for (int i = 0; i < 3; ++i) {
        auto fd = qor::svc::test::connect_loopback(port);
        ASSERT_TRUE(fd);
        const std::string request =
            "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        ASSERT_TRUE(qor::svc::test::send_all(fd.get(), request));
        timeval tv{5, 0};  // far more than an answer takes; the silent ones would hold it for ever
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64] = {};
        ASSERT_GT(::recv(fd.get(), buf, sizeof buf - 1, 0), 0) << "no answer while other connections are open";
        EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
    }
    EXPECT_TRUE(closed_within(silent.get(), std::chrono::seconds(5)));
    EXPECT_TRUE(closed_within(slow.get(), std::chrono::seconds(5)));
}

// The event stream outlives the request deadline: once its request is read, only its browser ends it.
TEST(PxiinfoServe, TheEventStreamOutlivesTheRequestDeadline) {
    TempRoot root;
    Child server({PXIINFO_PATH, "--root", root.path(), "serve", "--port", "0", "--request-timeout-ms", "200"}, 1,
                 std::regex(R"(127\.0\.0\.1:(\d+)/)"));
    const uint16_t port = uint16_t(std::atoi(server.match(1).c_str()));
    ASSERT_NE(port, 0);
    auto fd = qor::svc::test::connect_loopback(port);
    ASSERT_TRUE(fd);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(qor::svc::test::send_all(fd.get(), "GET /events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.find("data: ") == std::string::npos) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << got;
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    // Three deadlines later the stream is still open: nothing to read, and no end of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_TRUE(n > 0 || (n < 0 && errno == EAGAIN)) << "the stream was closed (" << n << ")";
}

}  // namespace
}  // namespace qortest
