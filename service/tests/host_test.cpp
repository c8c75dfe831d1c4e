// The service program as the service control manager of qorsys runs it.
#include "qorbase/fd.h"
#include "qortest/service_fixture.h"

#include <gmock/gmock.h>

namespace qor::svc::test {
namespace {

using namespace std::chrono_literals;

TEST(HostCommandLine, NoArgumentsReturnsAtOnceWithoutTheScm) {
    TempRoot root(TempRoot::Folders::windows_and_temp);  // no qorsys: contacting the SCM could not succeed anyway
    RunResult r = run({SERVICE_PROGRAM_PATH});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    // The bound is loose on purpose of being a hang check: it tells a prompt return from a wait
    // for a control manager.
    EXPECT_LT(r.took, 5s);
    // The standard log is set up before the command line is looked at, and stays empty.
    struct stat st {};
    ASSERT_EQ(::stat((root.path() + "/drive_c/Temp/QORPXITrigMgrSvc.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// The exit code says nothing about success here: failed switches and an unknown word alike give 0
// and print nothing.
TEST(HostCommandLine, EverySwitchReturnsZeroWhenTheScmIsDown) {
    TempRoot root(TempRoot::Folders::windows_and_temp);
    for (const char* arg : {"/install", "/uninstall", "/status", "/start", "/stop", "/run", "/RUN", "junk"}) {
        RunResult r = run({SERVICE_PROGRAM_PATH, arg});
        EXPECT_EQ(r.code, 0) << arg;
        EXPECT_EQ(r.out, "") << arg;
    }
}

class HostService : public ServiceTest {};

// Just the exact text "/run" as the first argument runs the service. The variants differ in case,
// in position or by a trailing blank, and after them the service must still be stopped with its
// port closed.
TEST_F(HostService, RunInOtherCaseOrPositionDoesNothing) {
    std::uint16_t port = free_port();
    set_dword("Port", port);
    command({"/install"});
    for (std::vector<std::string> args : {std::vector<std::string>{"/RUN"}, {"/Run"}, {"x", "/run"}, {"/run "}}) {
        command(args);
        EXPECT_EQ(state(), DWORD(SERVICE_STOPPED));
        EXPECT_FALSE(port_open(port));
    }
}

// state() gives 0 when there is no such service, which is how the end of this test tells an
// uninstalled service from a stopped one.
TEST_F(HostService, InstallStatusUninstall) {
    command({"/status"});  // not installed yet: nothing happens
    command({"/install"});
    EXPECT_EQ(state(), DWORD(SERVICE_STOPPED));
    command({"/install"});  // already there: fails quietly
    command({"/status"});
    command({"/uninstall"});
    EXPECT_EQ(state(), DWORD(0));  // gone
}

// The Service value holds the command line to install. The fixture must have written it
// beforehand, or the delete here fails and ends the test.
TEST_F(HostService, InstallWithoutServiceValueRegistersNothing) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(key, "Service"), ERROR_SUCCESS);
    RegCloseKey(key);
    command({"/install"});
    EXPECT_EQ(state(), DWORD(0));
}

TEST_F(HostService, ServiceValueOfTheExpandableStringTypeIsExpandedAndInstalled) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // The variable goes into the registry unexpanded, so the service can start only if the
    // installing side expands it.
    const std::string command = "%SystemRoot%\\System32\\QORPXITrigMgrSvc.exe /run";
    // The size counts the terminating zero, as registry strings are stored with it.
    ASSERT_EQ(RegSetValueExA(key, "Service", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                             DWORD(command.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    std::uint16_t port = free_port();
    set_dword("Port", port);
    install_and_start();
    EXPECT_TRUE(eventually([&] { return answers(port); }));
    stop_and_wait();
}

TEST_F(HostService, PortValueIsTheListeningPortAndStopClosesIt) {
    std::uint16_t port = free_port();
    // The port must be in the registry before the start, because the service is expected to listen
    // on it once running.
    set_dword("Port", port);
    install_and_start();
    ASSERT_TRUE(eventually([&] { return answers(port); }));
    stop_and_wait();
    EXPECT_TRUE(eventually([&] { return !port_open(port); }));
}

TEST_F(HostService, ServesOneRequestAfterAnother) {
    std::uint16_t port = free_port();
    set_dword("Port", port);
    install_and_start();
    ASSERT_TRUE(eventually([&] { return answers(port); }));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(answers(port)) << i;
    // A malformed request in the middle of good ones gets the 400 reply, and the request after it
    // must still be answered.
    EXPECT_EQ(round_trip(port, "GET / HTTP/1.1\r\n\r\n"),
              std::string("HTTP/1.0 400 Bad request\r\nServer: U++\r\n\r\n"));
    EXPECT_TRUE(answers(port));
    stop_and_wait();
}

TEST_F(HostService, OtherControlsChangeNothing) {
    std::uint16_t port = free_port();
    set_dword("Port", port);
    install_and_start();
    ASSERT_TRUE(eventually([&] { return answers(port); }));
    // The result of INTERROGATE is not checked; what counts is that the service still runs and
    // answers after it and after the two refused controls.
    control(SERVICE_CONTROL_INTERROGATE);
    EXPECT_FALSE(control(SERVICE_CONTROL_PAUSE));  // not accepted
    EXPECT_FALSE(control(SERVICE_CONTROL_CONTINUE));
    EXPECT_EQ(state(), DWORD(SERVICE_RUNNING));
    EXPECT_TRUE(answers(port));
    stop_and_wait();
}

TEST_F(HostService, PortStaysClosedUntilTheStartupWorkIsDone) {
    install_program(SERVICE_HOLD_PROGRAM_PATH);
    std::uint16_t port = free_port();
    set_dword("Port", port);
    // The hold must be in place before the start, or the start-up work could be over before the
    // port is first looked at.
    hold_startup(true);
    install_and_start();  // RUNNING is reported before the start-up work
    // The condition has to hold for the whole 300 ms, not just once, since a port opened early
    // might be missed by a single look.
    EXPECT_TRUE(throughout([&] { return !port_open(port) && state() == SERVICE_RUNNING; }, 300ms));
    hold_startup(false);
    EXPECT_TRUE(eventually([&] { return answers(port); }));
    stop_and_wait();
}

TEST_F(HostService, StopDuringStartupWorkNeverOpensThePort) {
    install_program(SERVICE_HOLD_PROGRAM_PATH);
    std::uint16_t port = free_port();
    set_dword("Port", port);
    hold_startup(true);
    install_and_start();
    stop_and_wait();
    // The hold is lifted after the stop has completed. Start-up work that ends late must see the
    // stop and leave the port closed.
    hold_startup(false);
    EXPECT_TRUE(throughout([&] { return !port_open(port); }, 300ms));
}

TEST_F(HostService, PortInUseStopsTheServiceWithItsExitCodeAndLogsWhy) {
    // Our own listener holds the port; connections to it are never accepted.
    qor::base::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    // The port field stays zero from the initialiser, so bind picks a free port, and getsockname
    // then tells which one.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog, the system completes connections that nobody accepts. A stray one therefore
    // waits in the queue, where the accept at the end of the test finds it.
    ASSERT_EQ(::listen(holder.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t port = ntohs(addr.sin_port);
    set_dword("Port", port);
    command({"/install"});
    command({"/start"});
    ASSERT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; })) << "a service that cannot listen runs on";
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(scm, "QORPXITrigMgrSvc", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status;
    // The fill pattern keeps a field that the query did not write from matching an expected code
    // by chance.
    std::memset(&status, 0xde, sizeof status);
    ASSERT_TRUE(service != nullptr && QueryServiceStatus(service, &status));
    // This code tells the reader of the status to take the reason from dwServiceSpecificExitCode,
    // so the two are checked together.
    EXPECT_EQ(status.dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, DWORD(1)) << "the code of a service that cannot listen";
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    std::ifstream log(root_.path() + "/drive_c/Temp/QORPXITrigMgrSvc.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << text.str();
    // A stop now reaches nothing, and above all not the port's holder.
    command({"/stop"});
    // The socket is non-blocking, so accept returns -1 at once when nothing waits, and a UniqueFd
    // of -1 counts as empty. A single queued connection makes the condition false and fails the
    // test.
    EXPECT_TRUE(throughout([&] { return !qor::base::UniqueFd(::accept(holder.get(), nullptr, nullptr)); }, 300ms))
        << "the service sent its wake-up to another program's port";
    holder.reset();
}

TEST_F(HostService, StopRightAfterRunningIsReportedStopsTheService) {
    install_program(SERVICE_HOLD_PROGRAM_PATH);
    std::uint16_t port = free_port();
    set_dword("Port", port);
    const std::string flag = root_.path() + "/hold-stop-event";
    // The flag file has to exist before the start, since the held program looks for it while
    // starting.
    std::ofstream(flag).put('1');
    command({"/install"});
    command({"/start"});
    // Held in its start, where the stop event is made.
    ASSERT_TRUE(eventually([&] { return ::access((root_.path() + "/holding-stop-event").c_str(), F_OK) == 0; }));
    // Inside the hold a stop can be sent only if RUNNING has already been reported. This is the
    // tight case: the stop arrives around the making of the stop event. A refused control leaves
    // stop_sent false.
    bool stop_sent = state() == SERVICE_RUNNING && control(SERVICE_CONTROL_STOP);
    ::unlink(flag.c_str());
    // If no stop got through during the hold, it is sent as soon as RUNNING shows after the
    // release. Either order of reporting and event making is thus covered, and both must end in
    // STOPPED.
    if (!stop_sent) {
        ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; }));
        ASSERT_TRUE(control(SERVICE_CONTROL_STOP));
    }
    EXPECT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; })) << "the stop was lost";
    EXPECT_TRUE(eventually([&] { return !port_open(port); }));
}

}  // namespace
}  // namespace qor::svc::test
