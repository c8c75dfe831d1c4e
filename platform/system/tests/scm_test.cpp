// The service control manager through qorsys, as applications and service programs see it.
#include <fstream>

#include "qortest/qorsys_fixture.h"

namespace qortest {
namespace {

// Only a TempRoot is made here, not the Booted fixture, so no manager is serving the root and the
// open has to fail at the connection.
TEST(ScmWithoutQorsys, OpenSCManagerFailsWithServerUnavailable) {
    TempRoot root;
    // A marker value, so that the code read below is known to come from this call and not from an
    // earlier one.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
}

// The table is well formed (one entry, then the null pair that ends it), so the failure is about
// reaching the manager and not about the argument.
TEST(ScmWithoutQorsys, DispatcherFailsToConnect) {
    TempRoot root;
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("x"), [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

TEST(ScmWithoutQorsys, ServiceSideCallsOutsideAServiceFail) {
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    // 0x1234 was never returned by RegisterServiceCtrlHandler, while the status itself is valid,
    // so the handle is the only thing to refuse.
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegisterServiceCtrlHandlerA("x", [](DWORD) {}), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    // A null table gives the argument error, not the connect error that a valid table gets in the
    // test above.
    EXPECT_FALSE(StartServiceCtrlDispatcherA(nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

using Scm = Booted;

// Takes one service through its whole life on a single handle. The order matters: each stage
// checks the state the one before it left, and the registry record seen at the start must be gone
// at the end.
TEST_F(Scm, InstallStartStopUninstall) {
    SC_HANDLE s = create("SvcLife");
    ASSERT_NE(s, nullptr);

    SERVICE_STATUS st;
    // Filled with 0xde so that a field the call leaves unwritten reads as 0xdededede and fails the
    // checks, where a zeroed structure could pass by luck.
    std::memset(&st, 0xde, sizeof(st));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
    // A service that has not run yet reports this code and not 0. After the clean stop further
    // down the same field must be 0, so the two kinds of stopped can be told apart.
    EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_SERVICE_NEVER_STARTED));

    // The registry holds the record where Windows keeps it.
    DWORD type = 0, start = 0;
    std::string image, display;
    const char* key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SvcLife";
    EXPECT_EQ(qor::win::reg::get_dword(key, "Type", type), 0u);
    EXPECT_EQ(qor::win::reg::get_dword(key, "Start", start), 0u);
    EXPECT_EQ(qor::win::reg::get_string(key, "ImagePath", image), 0u);
    EXPECT_EQ(qor::win::reg::get_string(key, "DisplayName", display), 0u);
    EXPECT_EQ(type, DWORD(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(start, DWORD(SERVICE_DEMAND_START));
    EXPECT_EQ(image, "C:\\Windows\\System32\\SvcLife.exe run");
    EXPECT_EQ(display, "SvcLife");

    // The caller passes only the extra arguments. The manager puts the service name in front, so
    // two strings here reach the service as three: SvcLife, alpha, two words.
    LPCSTR args[] = {"alpha", "two words"};
    ASSERT_TRUE(StartServiceA(s, 2, args)) << GetLastError();
    // The start may return while the service is still pending, so the running state is polled for
    // and not expected at once.
    ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_RUNNING; }));
    std::memset(&st, 0xde, sizeof(st));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    // These bits come from the service's own status report and decide which controls are let
    // through: stop works on this service, while a pause is refused in the test of wrong states.
    EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    EXPECT_NE(trace("SvcLife").find("args SvcLife alpha two words\n"), std::string::npos);

    // The Ex form adds the process; its buffer is checked and nothing is written past the structure.
    BYTE buf[sizeof(SERVICE_STATUS_PROCESS) + 8];
    std::memset(buf, 0xab, sizeof(buf));
    DWORD needed = 0xdeadbeef;
    // One byte short of the structure. The call must fail, still report the full size in needed,
    // and leave the buffer alone, which the 0xab in its first byte shows.
    EXPECT_FALSE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, buf, sizeof(SERVICE_STATUS_PROCESS) - 1, &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, DWORD(sizeof(SERVICE_STATUS_PROCESS)));
    EXPECT_EQ(buf[0], 0xab);
    // SC_STATUS_PROCESS_INFO is 0 and the only level there is, so 1 is an unknown level. The
    // buffer is large enough here, which leaves the level as the only fault.
    EXPECT_FALSE(QueryServiceStatusEx(s, SC_STATUS_TYPE(1), buf, sizeof(buf), &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
    ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, buf, sizeof(buf), &needed));
    SERVICE_STATUS_PROCESS sp;
    // Copied out and not read through a cast, because a BYTE array need not be aligned for the
    // structure.
    std::memcpy(&sp, buf, sizeof(sp));
    EXPECT_EQ(sp.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_TRUE(process_alive(pid_t(sp.dwProcessId))) << sp.dwProcessId;
    EXPECT_EQ(sp.dwServiceFlags, 0u);
    for (size_t i = sizeof(SERVICE_STATUS_PROCESS); i < sizeof(buf); ++i) EXPECT_EQ(buf[i], 0xab) << i;
    // Kept because the status reports process id 0 once the service has ended, and the old id is
    // still needed to see that the process really went away.
    pid_t service_pid = pid_t(sp.dwProcessId);

    std::memset(&st, 0xde, sizeof(st));
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // The handler runs in another process, so the returned status may catch the service still
    // stopping or already stopped. Both are right.
    EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED) << st.dwCurrentState;
    ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_STOPPED; }));
    std::memset(&st, 0xde, sizeof(st));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    EXPECT_EQ(st.dwControlsAccepted, 0u);
    // The stop reached the handler, and the dispatcher call returned after SERVICE_STOPPED.
    EXPECT_TRUE(eventually([&] { return trace("SvcLife").find("dispatcher returned") != std::string::npos; }));
    EXPECT_NE(trace("SvcLife").find("control 1\n"), std::string::npos);
    // The process outlives its SERVICE_STOPPED report for a moment, since the dispatcher call
    // still has to return, so its end is waited for separately.
    EXPECT_TRUE(eventually([&] { return !process_alive(service_pid); }));
    ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, buf, sizeof(buf), &needed));
    std::memcpy(&sp, buf, sizeof(sp));
    EXPECT_EQ(sp.dwProcessId, 0u);

    // With the handle still open this only marks the service. That is why the second call finds it
    // marked rather than missing, and why the record goes when the handle is closed.
    ASSERT_TRUE(DeleteService(s));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_TRUE(CloseServiceHandle(s));

    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm, nullptr);
    // The handle closed above was the last one and the process had already ended, so the service
    // must be gone at once, with no polling.
    EXPECT_EQ(OpenServiceA(scm, "SvcLife", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(qor::win::reg::get_dword(key, "Type", type), DWORD(ERROR_FILE_NOT_FOUND));
    CloseServiceHandle(scm);
}

TEST_F(Scm, ServiceNamesAreCaseInsensitive) {
    SC_HANDLE s = create("CaseSvc");
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    // The name differs from the created one only in case, so a lookup that compared exactly would
    // fail with ERROR_SERVICE_DOES_NOT_EXIST.
    SC_HANDLE again = OpenServiceA(scm, "CASESVC", SERVICE_QUERY_STATUS);
    EXPECT_NE(again, nullptr) << GetLastError();
    EXPECT_EQ(state_of(again), DWORD(SERVICE_STOPPED));
    CloseServiceHandle(again);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

// One CreateServiceA call that must be refused. Each row should have a single fault, so that the
// expected error cannot come from some other check; what labels the row in a failure message.
struct CreateCase {
    const char* what;
    const char* name;
    DWORD type;
    DWORD start;
    DWORD error_control;
    const char* image;
    DWORD error;
};

TEST_F(Scm, CreateServiceRejectsBadArguments) {
    // Gives the two duplicate-name rows something to collide with. It is also the one service that
    // may be left in the registry at the end.
    SC_HANDLE existing = create("Taken");
    CloseServiceHandle(existing);
    // One character more than the longest allowed name: 256 against 255.
    const std::string long_name(256, 'n');
    const CreateCase cases[] = {
        {"existing name", "Taken", SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe", ERROR_SERVICE_EXISTS},
        {"existing name, other case", "TAKEN", SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe", ERROR_SERVICE_EXISTS},
        {"null name", nullptr, SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe", ERROR_INVALID_ADDRESS},
        {"empty name", "", SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe", ERROR_INVALID_NAME},
        {"backslash in name", "a\\b", SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe", ERROR_INVALID_NAME},
        {"slash in name", "a/b", SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe", ERROR_INVALID_NAME},
        // Names the registry cannot keep: such a service could be made but never deleted.
        {"line break in name", "a\nb", SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe", ERROR_INVALID_NAME},
        {"carriage return in name", "a\rb", SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe", ERROR_INVALID_NAME},
        {"name past a key name's 255 characters", long_name.c_str(), SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe",
         ERROR_INVALID_NAME},
        {"unknown type", "T1", 0x40, 3, 1, "C:\\x.exe", ERROR_INVALID_PARAMETER},
        {"interactive driver", "T2", SERVICE_KERNEL_DRIVER | SERVICE_INTERACTIVE_PROCESS, 3, 1, "x.sys",
         ERROR_INVALID_PARAMETER},
        {"start type 5", "T3", SERVICE_WIN32_OWN_PROCESS, 5, 1, "C:\\x.exe", ERROR_INVALID_PARAMETER},
        {"boot start for a process", "T4", SERVICE_WIN32_OWN_PROCESS, 0, 1, "C:\\x.exe", ERROR_INVALID_PARAMETER},
        {"error control 4", "T5", SERVICE_WIN32_OWN_PROCESS, 3, 4, "C:\\x.exe", ERROR_INVALID_PARAMETER},
        {"null image path", "T6", SERVICE_WIN32_OWN_PROCESS, 3, 1, nullptr, ERROR_INVALID_PARAMETER},
        {"empty image path", "T7", SERVICE_WIN32_OWN_PROCESS, 3, 1, "", ERROR_INVALID_PARAMETER},
    };
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    for (const auto& c : cases) {
        // Reset for each row, because neighbouring rows expect the same code and a leftover error
        // from the row before would otherwise pass.
        SetLastError(0xdeadbeef);
        SC_HANDLE s = CreateServiceA(scm, c.name, nullptr, SERVICE_ALL_ACCESS, c.type, c.start, c.error_control,
                                     c.image, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(s, nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // None of the refused ones left a trace in the database.
    DWORD type;
    EXPECT_NE(qor::win::reg::get_dword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\T1", "Type", type), 0u);
    std::vector<std::string> services;
    ASSERT_EQ(qor::win::reg::list_subkeys("HKLM\\SYSTEM\\CurrentControlSet\\Services", services), 0u);
    // Comparing the whole list catches a leftover from any row, not just T1. It also relies on a
    // freshly booted root having no services of its own.
    EXPECT_EQ(services, std::vector<std::string>{"Taken"});
    CloseServiceHandle(scm);
}

// Rights are settled when a handle is opened and checked on each call made with it. Each handle
// here is tried on calls outside its rights, and some also on a call within them.
TEST_F(Scm, HandlesWithoutTheRightAreRefused) {
    SC_HANDLE full = create("Guarded");
    CloseServiceHandle(full);
    SC_HANDLE connect_only = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(connect_only, nullptr);
    EXPECT_EQ(CreateServiceA(connect_only, "Other", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 3, 1,
                             "C:\\x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // A connect-only manager handle is enough to open a service: the rights on the service are
    // asked for separately and do not come from the manager handle.
    SC_HANDLE query_only = OpenServiceA(connect_only, "Guarded", SERVICE_QUERY_STATUS);
    ASSERT_NE(query_only, nullptr);
    SERVICE_STATUS st;
    EXPECT_FALSE(StartServiceA(query_only, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // The service is stopped, so getting ERROR_ACCESS_DENIED and not ERROR_SERVICE_NOT_ACTIVE
    // shows that the right is checked before the state.
    EXPECT_FALSE(ControlService(query_only, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteService(query_only));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(QueryServiceStatus(query_only, &st));

    SC_HANDLE start_only = OpenServiceA(connect_only, "Guarded", SERVICE_START);
    ASSERT_NE(start_only, nullptr);
    // The start right does not bring the query right with it.
    EXPECT_FALSE(QueryServiceStatus(start_only, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // GENERIC_EXECUTE brings start and stop, not delete.
    SC_HANDLE exec = OpenServiceA(connect_only, "Guarded", GENERIC_EXECUTE);
    ASSERT_NE(exec, nullptr);
    EXPECT_FALSE(DeleteService(exec));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // This still fails, but for the state: ERROR_SERVICE_NOT_ACTIVE means the call got past the
    // access check, which proves the handle holds the stop right.
    EXPECT_FALSE(ControlService(exec, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));

    for (SC_HANDLE h : {exec, start_only, query_only, connect_only}) EXPECT_TRUE(CloseServiceHandle(h));
}

TEST_F(Scm, WrongHandlesAndStatesGiveWindowsErrors) {
    SC_HANDLE s = create("States");
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SERVICE_STATUS st;

    EXPECT_FALSE(QueryServiceStatus(scm, &st));  // a manager handle is no service handle
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The reverse of the first check: a service handle is not accepted where a manager handle is
    // needed.
    EXPECT_EQ(OpenServiceA(s, "States", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(0x7777)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(QueryServiceStatus(nullptr, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenServiceA(scm, "NoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(OpenSCManagerA(nullptr, "NoSuchDatabase", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DATABASE_DOES_NOT_EXIST));

    std::memset(&st, 0xde, sizeof(st));
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
    // A control refused because of the state still fills in the status. The 0xde fill above makes
    // sure this value was written by the failed call.
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
    // The service is stopped here too, so ERROR_INVALID_PARAMETER shows that the control code is
    // judged before the state.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_SHUTDOWN, &st));  // only the system sends it
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    // Sent without waiting for SERVICE_RUNNING, so a service that is still starting must count as
    // already running.
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
    ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_RUNNING; }));
    // Interrogate needs no accept bit, so it works although the service only announces stop and
    // shutdown. Pause is a valid control but needs its bit, so it is refused.
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL));

    // Marked for delete while running: it stays until it stops and its handles are closed.
    ASSERT_TRUE(DeleteService(s));
    // The service is both marked and running, and either reason is accepted as the error.
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_TRUE(GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
    // A marked service still holds its name, but the error says it is on its way out, not
    // ERROR_SERVICE_EXISTS.
    EXPECT_EQ(CreateServiceA(scm, "States", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, 3, 1, "C:\\x.exe",
                             nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_STOPPED; }));
    // Closed only after the stop was seen, since the state is polled through this handle. With it
    // goes the last thing but the process that can keep the record alive.
    CloseServiceHandle(s);
    DWORD type;
    EXPECT_TRUE(eventually([&] {
        return qor::win::reg::get_dword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\States", "Type", type) ==
               ERROR_FILE_NOT_FOUND;
    }));
    CloseServiceHandle(scm);
}

TEST_F(Scm, ControlTheServiceDoesNotAcceptFails) {
    SC_HANDLE s = create("NoStop", "nostop");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_RUNNING; }));
    SERVICE_STATUS st;
    std::memset(&st, 0xde, sizeof(st));
    // The program runs but does not accept stop in this mode, so the manager refuses the control
    // itself and still returns the current state.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_EQ(trace("NoStop").find("control 1\n"), std::string::npos);  // never reached the handler
    // A user-defined control always goes through; this one makes the service stop.
    EXPECT_TRUE(ControlService(s, 130, &st)) << GetLastError();
    EXPECT_TRUE(eventually([&] { return state_of(s) == SERVICE_STOPPED; }));
    EXPECT_NE(trace("NoStop").find("control 130\n"), std::string::npos);
    CloseServiceHandle(s);
}

TEST_F(Scm, ServiceThatCrashesIsReportedStopped) {
    SC_HANDLE s = create("Crashy", "crash");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    // Waits straight for stopped, because the crash may come too soon for a running state to be
    // seen.
    ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_STOPPED; }));
    SERVICE_STATUS st;
    std::memset(&st, 0xde, sizeof(st));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    // The process died without reporting a stop, so the manager supplies this exit code in place
    // of one from the service.
    EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_PROCESS_ABORTED));
    // And it can be started again.
    EXPECT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(eventually([&] { return state_of(s) == SERVICE_STOPPED; }));
    CloseServiceHandle(s);
}

TEST_F(Scm, ServiceThatNeverConnectsTimesOut) {
    // In milliseconds, and set before the start, so that giving up on the silent program takes a
    // fraction of a second.
    qor::win::reg::set_dword("HKLM\\SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout", 200);
    SC_HANDLE s = create("Silent", "silent");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_REQUEST_TIMEOUT));
    // Shows that the manager really waited and did not fail at once. The bound is 150 and not 200
    // to leave room for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    EXPECT_TRUE(eventually([&] { return state_of(s) == SERVICE_STOPPED; }));
    CloseServiceHandle(s);
}

TEST_F(Scm, MissingProgramFailsToStart) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // Creating succeeds because the program is not looked for until the start. The path is quoted,
    // has spaces and is followed by an argument, so the start has to separate the program from its
    // command line.
    SC_HANDLE s =
        CreateServiceA(scm, "Ghost", "Ghost Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "\"C:\\Program Files\\Ghost\\ghost.exe\" /run",
                       nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_TRUE(GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) << GetLastError();
    // Not polled: the start failed before any service process existed, so the state must be
    // stopped as soon as the call returns.
    EXPECT_EQ(state_of(s), DWORD(SERVICE_STOPPED));
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

TEST_F(Scm, DisabledServiceDoesNotStart) {
    SC_HANDLE s = create("Off", "run", SERVICE_DISABLED);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DISABLED));
    CloseServiceHandle(s);
}

// Here qorsys is running, unlike in the test without it, yet a process that it did not start as a
// service gets the same connect error.
TEST_F(Scm, DispatcherOfAProcessQorsysDidNotStartIsRefused) {
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("Impostor"), [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

TEST_F(Scm, AutoStartServicesStartAtBoot) {
    SC_HANDLE a = create("AutoSvc", "run", SERVICE_AUTO_START);
    SC_HANDLE d = create("DemandSvc", "run", SERVICE_DEMAND_START);
    CloseServiceHandle(a);
    CloseServiceHandle(d);
    shut_down();
    boot();  // returns once boot is done: auto-start services are started by then
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    // Opened again through a new manager handle, since the earlier handles belonged to the qorsys
    // that was shut down.
    a = OpenServiceA(scm, "AutoSvc", SERVICE_QUERY_STATUS);
    d = OpenServiceA(scm, "DemandSvc", SERVICE_QUERY_STATUS);
    EXPECT_TRUE(eventually([&] { return state_of(a) == SERVICE_RUNNING; }));
    // Checked after AutoSvc is seen running, so the services due at boot have had their turn.
    EXPECT_EQ(state_of(d), DWORD(SERVICE_STOPPED));
    // A start at boot has no caller to pass arguments, so the service receives its name alone.
    EXPECT_NE(trace("AutoSvc").find("args AutoSvc\n"), std::string::npos);
    for (SC_HANDLE h : {a, d, scm}) CloseServiceHandle(h);
}

TEST_F(Scm, AStopSentTheMomentTheServiceRunsIsNotLost) {
    SC_HANDLE s = create("Quick");
    // The window is a few microseconds wide: a thousand tries found it in every run.
    for (int round = 0; round < 1000; ++round) {
        ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
        // Polled without a pause, so the stop lands right after the service reports running.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (state_of(s) != SERVICE_RUNNING) ASSERT_LT(std::chrono::steady_clock::now(), limit);
        SERVICE_STATUS st;
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
        // A lost stop would leave the service running and end this wait in failure. The wait also
        // readies the next round, whose start would otherwise get ERROR_SERVICE_ALREADY_RUNNING.
        ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_STOPPED; })) << "round " << round;
    }
    CloseServiceHandle(s);
}

// Mappings of qorsys: each thread stack that is never given back stays as two (the stack, its guard).
size_t mapping_count(pid_t pid) {
    // If the file cannot be opened the loop reads nothing and the count is 0, which the caller
    // rules out before comparing.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

TEST_F(Scm, StartsDoNotPileUpThreadsInQorsys) {
    SC_HANDLE s = create("Often");
    // An ASSERT inside a lambda leaves only the lambda, so the loop below wraps the call in
    // ASSERT_NO_FATAL_FAILURE to end the test at the first failed round.
    auto run_once = [&] {
        ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_RUNNING; }));
        SERVICE_STATUS st;
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
        ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_STOPPED; }));
    };
    // One full run before the first count, so that what qorsys sets up on its first start is not
    // taken for growth.
    run_once();
    const size_t before = mapping_count(daemon_pid_);
    ASSERT_GT(before, 0u);
    // At two mappings per stack kept, a thread left behind in each round would add about 200, far
    // over the allowed 60, while 60 still leaves room for some cached stacks.
    for (int round = 0; round < 100; ++round) ASSERT_NO_FATAL_FAILURE(run_once());
    // The thread that waited for each service process is done with it; a few stacks may be cached.
    EXPECT_LT(mapping_count(daemon_pid_), before + 60);
    CloseServiceHandle(s);
}

TEST_F(Scm, ShutdownStopsServicesThroughTheirHandler) {
    SC_HANDLE s = create("Down");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_RUNNING; }));
    SERVICE_STATUS st;
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    CloseServiceHandle(s);
    shut_down();
    EXPECT_NE(trace("Down").find("control 5\n"), std::string::npos);  // SERVICE_CONTROL_SHUTDOWN
    EXPECT_NE(trace("Down").find("dispatcher returned"), std::string::npos);
    std::string log = read_file(root_.path() + "/system/qorsys.log");
    EXPECT_NE(log.find("stopped"), std::string::npos);
    // The log must not mention a kill at all: the service has to end through its own handler
    // within the time allowed.
    EXPECT_EQ(log.find("killed"), std::string::npos) << log;
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
}

TEST_F(Scm, ShutdownKillsAServiceThatDoesNotStop) {
    // Windows keeps this value as a string, unlike the DWORD ServicesPipeTimeout. At 100
    // milliseconds the shutdown gives up on the service quickly.
    qor::win::reg::set_string("HKLM\\SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout", "100");
    SC_HANDLE s = create("Stubborn", "nostop");
    ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    ASSERT_TRUE(eventually([&] { return state_of(s) == SERVICE_RUNNING; }));
    SERVICE_STATUS st;
    std::memset(&st, 0, sizeof(st));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    CloseServiceHandle(s);
    shut_down();
    std::string log = read_file(root_.path() + "/system/qorsys.log");
    // In this mode the service does not stop for a shutdown, so the wait runs out and the log
    // names the service that had to be ended.
    EXPECT_NE(log.find("service Stubborn did not end"), std::string::npos) << log;
}

}  // namespace
}  // namespace qortest
