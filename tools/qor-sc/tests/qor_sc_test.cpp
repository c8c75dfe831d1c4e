// qor-sc against a booted qorsys: sc's syntax, sc's output, the Win32 error as exit code.
#include "qortest/qorsys_fixture.h"

namespace qortest {
namespace {

// Exit statuses carry 8 bits here: the low byte of the Win32 error.
int exit_code_of(DWORD error) { return int(error & 0xff); }

// Puts the tool's path and the fixture's root in front of the arguments, so the tests read like sc
// command lines.
class QorSc : public Booted {
protected:
    RunResult sc(std::vector<std::string> args) {
        args.insert(args.begin(), {QOR_SC_PATH, "--root", root_.path()});
        return run(args);
    }
};

// Follows one service through its whole life. Each step relies on the state left by the one
// before, so the steps cannot be reordered.
TEST_F(QorSc, CreateStartQueryStopDelete) {
    // The program and its argument form one string, which reaches the tool as a single value after
    // "binPath=".
    std::string cmd = install_program("ScTool") + " run";
    auto r =
        sc({"create", "ScTool", "binPath=", cmd, "type=", "own", "start=", "demand", "DisplayName=", "SC Tool Test"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "[SC] CreateService SUCCESS\n");
    // Reads the registry directly, so the check does not depend on the tool's own output.
    std::string display;
    EXPECT_EQ(qor::win::reg::get_string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\ScTool", "DisplayName", display),
              0u);
    EXPECT_EQ(display, "SC Tool Test");

    r = sc({"query", "ScTool"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("SERVICE_NAME: ScTool"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TYPE               : 10  WIN32_OWN_PROCESS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("STATE              : 1  STOPPED"), std::string::npos) << r.out;
    // 1077 is the Win32 code for a service that has not been started since it was created or since
    // boot.
    EXPECT_NE(r.out.find("WIN32_EXIT_CODE    : 1077  (0x435)"), std::string::npos) << r.out;

    r = sc({"start", "ScTool"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("SERVICE_NAME: ScTool"), std::string::npos) << r.out;
    auto pid_at = r.out.find("PID                : ");
    ASSERT_NE(pid_at, std::string::npos) << r.out;
    // 21 is the length of the label searched for above, so atoi starts at the number. It returns 0
    // for text that is no number, which fails the check.
    EXPECT_GT(std::atoi(r.out.c_str() + pid_at + 21), 0) << r.out;
    // A successful start may return before the service runs, so the state is polled.
    ASSERT_TRUE(eventually([&] { return sc({"query", "ScTool"}).out.find("4  RUNNING") != std::string::npos; }));
    r = sc({"query", "ScTool"});
    EXPECT_NE(r.out.find("(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)"), std::string::npos) << r.out;

    r = sc({"start", "ScTool"});
    EXPECT_EQ(r.code, exit_code_of(ERROR_SERVICE_ALREADY_RUNNING));
    EXPECT_EQ(r.out, "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n\n");

    r = sc({"stop", "ScTool"});
    ASSERT_EQ(r.code, 0) << r.out;
    // The service may already have ended when its status is taken, so both states are right.
    EXPECT_TRUE(r.out.find("3  STOP_PENDING") != std::string::npos || r.out.find("1  STOPPED") != std::string::npos)
        << r.out;
    // Deletion waits for the stop, because a service that still runs is only marked for deletion
    // and would still be found by the query below.
    ASSERT_TRUE(eventually([&] { return sc({"query", "ScTool"}).out.find("1  STOPPED") != std::string::npos; }));

    r = sc({"delete", "ScTool"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "[SC] DeleteService SUCCESS\n");
    r = sc({"query", "ScTool"});
    // 1060 is 0x424, so the exit status is 0x24, while the text shows the full number.
    EXPECT_EQ(r.code, exit_code_of(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(r.out,
              "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed service.\n\n");
}

// Checks that the words kernel and system are stored as their numbers, then goes through the
// failures.
TEST_F(QorSc, CreateOptionsAndErrors) {
    auto r = sc({"create", "Drv", "binPath=", "System32\\drivers\\drv.sys", "type=", "kernel", "start=", "system"});
    ASSERT_EQ(r.code, 0) << r.out;
    DWORD type = 0, start = 0;
    const char* key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Drv";
    EXPECT_EQ(qor::win::reg::get_dword(key, "Type", type), 0u);
    EXPECT_EQ(qor::win::reg::get_dword(key, "Start", start), 0u);
    EXPECT_EQ(type, DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(start, DWORD(SERVICE_SYSTEM_START));

    // The options are valid, so this gets past parsing and is refused by CreateService for the
    // name already in use.
    r = sc({"create", "Drv", "binPath=", "x.sys", "type=", "kernel"});
    EXPECT_EQ(r.code, exit_code_of(ERROR_SERVICE_EXISTS)) << r.out;
    EXPECT_NE(r.out.find("[SC] CreateService FAILED 1073:"), std::string::npos) << r.out;

    // In turn: no binPath=, an unknown type, an unknown start, an option without its value, an
    // unknown command and a missing name. Each must end in the usage text, before any service
    // manager is contacted.
    const std::vector<std::vector<std::string>> bad = {
        {"create", "NoPath"},
        {"create", "BadType", "binPath=", "C:\\x.exe", "type=", "weird"},
        {"create", "BadStart", "binPath=", "C:\\x.exe", "start=", "sometimes"},
        {"create", "Dangling", "binPath="},
        {"frobnicate", "X"},
        {"query"},
    };
    for (const auto& args : bad) {
        r = sc(args);
        EXPECT_EQ(r.code, exit_code_of(ERROR_INVALID_PARAMETER)) << args[0];
        EXPECT_NE(r.out.find("USAGE:"), std::string::npos) << args[0];
    }
    r = sc({"stop", "Nobody"});
    EXPECT_EQ(r.code, exit_code_of(ERROR_SERVICE_DOES_NOT_EXIST));
    // Drv exists but was never started, so opening it works and the control request fails.
    // "Nobody" above already fails at the opening.
    r = sc({"stop", "Drv"});
    EXPECT_EQ(r.code, exit_code_of(ERROR_SERVICE_NOT_ACTIVE)) << r.out;
    EXPECT_NE(r.out.find("[SC] ControlService FAILED 1062:"), std::string::npos) << r.out;
}

// Uses a plain temporary root without the booted fixture, so the first call, OpenSCManager, has
// nothing to connect to. The exit status is the low byte of 1722, which is 186.
TEST(QorScWithoutQorsys, ReportsTheServerUnavailable) {
    TempRoot root;
    auto r = run({QOR_SC_PATH, "--root", root.path(), "query", "Any"});
    EXPECT_EQ(r.code, exit_code_of(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(r.out, "[SC] OpenSCManager FAILED 1722:\n\nThe RPC server is unavailable.\n\n");
}

}  // namespace
}  // namespace qortest
