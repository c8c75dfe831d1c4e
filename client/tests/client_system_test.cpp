// The client library and pxitrig against the running service: qorsys booted on a fresh root starts
// the service program through the service control manager; the service drives the test system
// module driver. Other processes (pxitrig, python3) use the installed DLL beside this one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qortest/test_host.h"
#include "qortest/service_fixture.h"
#include "qorsvctest/fake_service.h"
#include "qorpxi/pxisa_chassistrig.h"
#include "qorpxi/testsm_root.h"

namespace qor::trigclient::test {
namespace {

using Json = nlohmann::json;
// Put in each output before a call, so an output the library leaves alone can be told from one it
// writes. As an int32_t it is negative, so it can't pass for a handle.
constexpr int32_t kSentinel = static_cast<int32_t>(0xdeadbeef);

using svc::test::run;
using svc::test::RunResult;

// Gives each test its own root, port and running service, so reservations left by one test don't
// reach the next. The test process calls the library directly, while pxitrig() makes the same
// calls from another process on the same root.
class ClientSystem : public ::testing::Test {
protected:
    // The steps depend on each other: the program, module driver, chassis description and registry
    // values are in place before the boot, and the service is installed before it is started. A
    // failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        program_ = root_.path() + "/drive_c/Windows/System32/QORPXITrigMgrSvc.exe";
        ASSERT_EQ(::symlink(SERVICE_PROGRAM_PATH, program_.c_str()), 0);
        root_.install(CLIENT_DLL_PATH, "QORPXITrigMgr.dll");
        const std::string sm = root_.install(QORTESTSM_DLL, "QORTestSM.dll");
        ASSERT_TRUE(testsm::TestRoot::register_library("QOR Instruments Corporation", "KQE-8426", sm));
        root_.write_windows_file("pxiesys.ini", svc::test::kqv20_description(1, "SYS1", ""));
        set_values();
        ASSERT_EQ(run({QORSYS_PATH, "--root", root_.path(), "--detach"}).code, 0);
        // Set as soon as the boot succeeds, so a later failure in SetUp still shuts the root down,
        // and an earlier one has nothing to shut down.
        booted_ = true;
        ASSERT_EQ(run({program_, "/install"}).code, 0);
        ASSERT_EQ(run({program_, "/start"}).code, 0);
        // The port opens after the service's start-up work.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int32_t h = -1;
        // Only -1, an exchange that did not complete, is tried again. Any other status ends the
        // loop at once, and since a failed open leaves h at -1, the check below catches a refusal
        // as well as a timeout.
        while (PXISA_ChassisTrig_OpenChassis(1, "probe", &h) == -1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(h, 0) << "the service never answered";
        // Frees the slot the probe took, so the test body starts with no handle open.
        PXISA_ChassisTrig_CloseChassis(h);
    }
    void TearDown() override {
        if (booted_) run({QORSYS_PATH, "--root", root_.path(), "--shutdown"});
    }

    void set_values() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Widened from 16 bits because service_port() accepts only a 4-byte value; with any other
        // size the client would fall back to port 9999.
        const DWORD p = port_;
        const std::string service = "C:\\Windows\\System32\\QORPXITrigMgrSvc.exe /run";
        RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&p), sizeof p);
        // The size passed counts the terminating null, which is part of a REG_SZ value.
        RegSetValueExA(key, "Service", 0, REG_SZ, reinterpret_cast<const BYTE*>(service.c_str()),
                       DWORD(service.size() + 1));
        RegCloseKey(key);
    }

    // pxitrig run as a separate process; its --json answer.
    Json pxitrig(const std::string& label, std::vector<std::string> args, int* code = nullptr) {
        std::vector<std::string> argv = {PXITRIG_PATH, "--root", root_.path(), "--label", label, "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv);
        if (code) *code = r.code;
        // With exceptions off, output that isn't JSON gives a discarded value here instead of a
        // throw from the parser.
        return Json::parse(r.out, nullptr, false);
    }

    // The probe is destroyed when the lambda returns, which frees the port for the real service
    // before SetUp writes it to the registry.
    uint16_t port_ = [] {
        FakeService probe;  // a port that was free a moment ago
        return probe.port();
    }();
    testsm::TestRoot root_;
    std::string program_;
    bool booted_ = false;
};

// Each pxitrig call is a process that ends before the next begins, so what A holds must live in
// the service under its label, not in a client.
TEST_F(ClientSystem, TwoProcessesWithDifferentLabelsShareOneChassis) {
    int code = -1;
    EXPECT_EQ(pxitrig("A", {"reserve", "2", "4"}, &code)["status"], 0);
    EXPECT_EQ(code, 0);
    Json other = pxitrig("B", {"reserve", "2", "4"}, &code);
    EXPECT_EQ(other["status"], PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(other["meaning"], "the line is held by another label");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(pxitrig("A", {"route", "1", "4", "2", "4"})["status"], 0);
    EXPECT_EQ(pxitrig("B", {"unroute", "2", "4"})["status"], PXISA_TRIG_OTHER_LABEL);

    // B's process sees A's reservation and route.
    Json table = pxitrig("B", {"status"}, &code);
    ASSERT_EQ(code, 0) << table.dump();
    ASSERT_EQ(table["lines"].size(), 24u);  // three segments of eight lines
    const Json& line = table["lines"][8 + 4];
    EXPECT_EQ(line["segment"], 2);
    EXPECT_EQ(line["line"], 4);
    EXPECT_EQ(line["state"], "routed");
    EXPECT_EQ(line["owner"], "A");
    EXPECT_EQ(line["source"], Json({{"segment", 1}, {"line", 4}}));
    EXPECT_EQ(table["lines"][0]["state"], "not reserved");

    Json many = pxitrig("B", {"reserve-many", "3:1", "2:4"});
    EXPECT_EQ(many["status"], PXISA_TRIG_OTHER_LABEL);
    // The index counts pairs from 0: 3:1 is free, and 2:4, the second pair, is the one A holds.
    EXPECT_EQ(many["index"], 1);
    EXPECT_EQ(pxitrig("A", {"clear"})["status"], 0);
    EXPECT_EQ(pxitrig("B", {"reserve", "2", "4"})["status"], 0);
}

TEST_F(ClientSystem, HandlesInThisProcessAgainstTheService) {
    int32_t a = kSentinel, b = kSentinel;
    ASSERT_EQ(PXISA_ChassisTrig_OpenChassis(1, std::string(255, 'a').c_str(), &a), 0);
    ASSERT_EQ(PXISA_ChassisTrig_OpenChassis(1, "other", &b), 0);
    EXPECT_NE(a, b);
    int32_t none = kSentinel;
    EXPECT_EQ(PXISA_ChassisTrig_OpenChassis(2, "x", &none), PXISA_TRIG_INVALID);  // no such chassis
    EXPECT_EQ(none, kSentinel);

    // One line gives three answers: the first reservation succeeds, another label is refused, and
    // the holder asking again gets its own status rather than 0.
    EXPECT_EQ(PXISA_ChassisTrig_SetReservation(a, 1, 3, 1), 0);
    EXPECT_EQ(PXISA_ChassisTrig_SetReservation(b, 1, 3, 1), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(PXISA_ChassisTrig_SetReservation(a, 1, 3, 1), PXISA_TRIG_ALREADY_RESERVED);
    EXPECT_EQ(PXISA_ChassisTrig_SetReservation(b, 9, 0, 1), PXISA_TRIG_INVALID);
    EXPECT_EQ(PXISA_ChassisTrig_SetRoute(a, 1, 3, 2, 3), PXISA_TRIG_NOT_RESERVED);  // destination not reserved

    const int32_t buses[] = {1, 1, 1}, lines[] = {0, 1, 0};
    int32_t index = kSentinel;
    // The pairs are 1:0, 1:1 and 1:0, so the one at index 2 repeats the first. Nothing is reserved
    // by the refused call, which is why the first two pairs can be reserved next.
    EXPECT_EQ(PXISA_ChassisTrig_SetReservationMultiple(b, 3, buses, lines, &index), PXISA_TRIG_INVALID);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(PXISA_ChassisTrig_SetReservationMultiple(b, 2, buses, lines, &index), 0);
    EXPECT_EQ(index, -1);

    int32_t state = kSentinel, sbus = kSentinel, sline = kSentinel;
    char owner[PXISA_TRIG_LABEL_BUFFER];
    std::memset(owner, 0xAB, sizeof owner);
    // Asked through b about a line that a holds: reading is open to any label. The owner comes
    // back as all 255 characters and a terminator.
    ASSERT_EQ(PXISA_ChassisTrig_GetLineInformation(b, 1, 3, &state, &sbus, &sline, owner), 0);
    EXPECT_EQ(state, kPXISA_Trig_Reserved);
    EXPECT_EQ(std::string(owner), std::string(255, 'a'));

    PXISA_ChassisTrig_CloseChassis(a);
    EXPECT_EQ(PXISA_ChassisTrig_SetRoute(a, 1, 3, 2, 3), PXISA_TRIG_INVALID);
    // Closing kept the reservation: it is held by the label.
    ASSERT_EQ(PXISA_ChassisTrig_GetLineInformation(b, 1, 3, &state, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(state, kPXISA_Trig_Reserved);
    int32_t again = kSentinel;
    ASSERT_EQ(PXISA_ChassisTrig_OpenChassis(1, "third", &again), 0);
    // The slot freed by closing a is used again, while b keeps its own.
    EXPECT_EQ(again, a);
    PXISA_ChassisTrig_CloseChassis(again);
    PXISA_ChassisTrig_CloseChassis(b);
}

TEST_F(ClientSystem, PythonCtypesRunsASequence) {
#ifdef ASAN_RUNTIME_PATH
    // Only for the interpreter: the instrumented DLL needs the runtime loaded first, and python's
    // own allocations are not ours to report.
    ::setenv("LD_PRELOAD", ASAN_RUNTIME_PATH, 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    RunResult r = run({PYTHON3_PATH, TRIGGER_SEQUENCE_PY, CLIENT_DLL_PATH, "python-client"});
#ifdef ASAN_RUNTIME_PATH
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("ASAN_OPTIONS");
#endif
    EXPECT_EQ(r.code, 0) << r.out;
    // An exact match, so any further text in the output fails the test too.
    EXPECT_EQ(r.out, "sequence ok\n");
}

TEST_F(ClientSystem, StoppedServiceGivesMinusOneAndWritesNothing) {
    int32_t h = kSentinel;
    ASSERT_EQ(PXISA_ChassisTrig_OpenChassis(1, "A", &h), 0);
    ASSERT_EQ(run({program_, "/stop"}).code, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int32_t state = kSentinel, sbus = kSentinel, sline = kSentinel;
    char owner[PXISA_TRIG_LABEL_BUFFER];
    std::memset(owner, 0xAB, sizeof owner);
    int32_t st = 0;
    // The service may still answer for a moment after /stop returns, so the call is repeated until
    // it fails. If it still succeeds at the deadline, st is 0 and the check below fails.
    while ((st = PXISA_ChassisTrig_GetLineInformation(h, 1, 0, &state, &sbus, &sline, owner)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        // A successful call has written the outputs, so they are filled again; otherwise the
        // checks after the loop would see that answer and not what the failed call did.
        state = sbus = sline = kSentinel;
        std::memset(owner, 0xAB, sizeof owner);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(st, PXISA_TRIG_NOT_COMPLETED);
    EXPECT_EQ(state, kSentinel);
    EXPECT_EQ(sbus, kSentinel);
    EXPECT_EQ(sline, kSentinel);
    // Read as unsigned char because 0xAB in a signed char is negative and would not equal the
    // constant.
    for (unsigned char c : owner) ASSERT_EQ(c, 0xAB);
    int32_t h2 = kSentinel;
    EXPECT_EQ(PXISA_ChassisTrig_OpenChassis(1, "B", &h2), -1);
    EXPECT_EQ(h2, kSentinel);
    int code = -1;
    // pxitrig still prints its JSON answer when the service is gone; the failure shows in both the
    // status and the exit code.
    EXPECT_EQ(pxitrig("A", {"clear"}, &code)["status"], -1);
    EXPECT_EQ(code, 1);
    PXISA_ChassisTrig_CloseChassis(h);
}

}  // namespace
}  // namespace qor::trigclient::test
