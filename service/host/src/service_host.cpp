// Command line, service main, control handler, stop reporter and server thread.
#include "qorsvc/service_host.h"

#include "qorsvc/method_registry.h"
#include "qorsvc/server.h"
#include "qorsvc/service_modules.h"

#include <spdlog/spdlog.h>
#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <cstring>
#include <cstdlib>

namespace qor::svc {

void setup_standard_log();

namespace {

// Shared between the dispatcher, the SCM's handler thread, the stop reporter and the server
// thread; see each for who writes it.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;  // written by service main before any control
SERVICE_STATUS g_status{};                        // one record, only the state changes
std::atomic<HANDLE> g_stop_event{nullptr};        // service main creates, stop reporter closes
HANDLE g_stop_wait = nullptr;                     // the wait registered on the stop event
std::atomic<bool> g_stop{false};                  // set by the control handler, read by the server loop
std::atomic<int> g_listen_port{0};                // set by the server thread once it listens
std::atomic<DWORD> g_exit_code{0};                // service-specific exit code; set by the server thread
HANDLE g_server_thread = nullptr;

BOOL report(DWORD state) {
    const DWORD exit_code = g_exit_code.load();
    g_status.dwServiceType = SERVICE_WIN32;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    g_status.dwWin32ExitCode = exit_code != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
    g_status.dwServiceSpecificExitCode = exit_code;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    g_status.dwCurrentState = state;
    return SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI server_thread(LPVOID) {
    try {
        run_startup_tasks();
        int port = read_port();
        Server server(methods(), ServerSettings{read_request_timeout()});
        if (!server.listen(static_cast<std::uint16_t>(port))) {
            // A service that cannot serve must not look running; and the stop path must never
            // send "quit" to whoever holds the port.
            spdlog::error("cannot listen on 127.0.0.1:{} ({}); the service stops", port, server.listen_error());
            spdlog::default_logger()->flush();
            g_exit_code = kExitCannotListen;
            HANDLE event = g_stop_event.load();
            if (event != nullptr) SetEvent(event);
            return 0;
        }
        g_listen_port = port;
        server.run(g_stop);
        server.close();
    } catch (...) {
        // Nothing may leave the thread; the service stays up until it is told to stop.
    }
    return 0;
}

VOID CALLBACK stop_reporter(PVOID, BOOLEAN) {
    HANDLE event = g_stop_event.exchange(nullptr);
    if (event != nullptr) CloseHandle(event);
    HANDLE wait = g_stop_wait;
    g_stop_wait = nullptr;
    if (wait != nullptr) UnregisterWait(wait);
    report(SERVICE_STOPPED);
}

VOID WINAPI control_handler(DWORD control) {
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return;
    report(SERVICE_STOP_PENDING);
    HANDLE event = g_stop_event.load();
    if (event != nullptr) SetEvent(event);
    g_stop = true;
    // The server thread sits in accept; one connection wakes it. Before it listens this fails,
    // and the loop then finds the flag set as soon as it opens its socket.
    int port = g_listen_port.load();
    if (port > 0) wake_server(static_cast<std::uint16_t>(port));
}

VOID WINAPI service_main(DWORD, LPSTR*) {
    g_status_handle = RegisterServiceCtrlHandlerA(kServiceName, control_handler);
    if (g_status_handle == nullptr) return;
    // The stop event and its wait exist before RUNNING is reported: a stop may come at once, and
    // the flag it sets is never cleared behind it.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return;
    g_stop_event = event;
    if (!RegisterWaitForSingleObject(&g_stop_wait, event, stop_reporter, nullptr, INFINITE, WT_EXECUTEDEFAULT)) {
        g_stop_event = nullptr;
        CloseHandle(event);
        return;
    }
    if (!report(SERVICE_RUNNING)) return;
    g_server_thread = CreateThread(nullptr, 0, server_thread, nullptr, 0, nullptr);
}

void run_as_service() {
    register_service_modules();
    char name[64];
    std::strncpy(name, kServiceName, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    SERVICE_TABLE_ENTRYA table[] = {{name, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) return;
    // The server thread has left its loop (or soon will); give it the time one stalled request
    // may take so the process does not tear down what it still uses, but never hang on it.
    if (g_server_thread != nullptr) {
        // The stop report can come before the handler has woken the server; one more wake-up
        // costs nothing if the loop is already gone.
        g_stop = true;
        if (int port = g_listen_port.load(); port > 0) wake_server(static_cast<std::uint16_t>(port));
        auto bound = read_request_timeout() + std::chrono::seconds(1);
        if (WaitForSingleObject(g_server_thread, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) std::_Exit(0);
        CloseHandle(g_server_thread);
        g_server_thread = nullptr;
    }
}

void administer(SC_HANDLE scm, const char* command) {
    if (std::strcmp(command, "/install") == 0) {
        std::string binary = read_service_command();
        SC_HANDLE service = CreateServiceA(scm, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                           binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        CloseServiceHandle(service);
    } else if (std::strcmp(command, "/uninstall") == 0) {
        SC_HANDLE service = OpenServiceA(scm, kServiceName, DELETE);
        DeleteService(service);
        CloseServiceHandle(service);
    } else if (std::strcmp(command, "/status") == 0) {
        SC_HANDLE service = OpenServiceA(scm, kServiceName, SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        QueryServiceStatus(service, &status);
        CloseServiceHandle(service);
    } else if (std::strcmp(command, "/start") == 0) {
        SC_HANDLE service = OpenServiceA(scm, kServiceName, SERVICE_START);
        StartServiceA(service, 0, nullptr);
        CloseServiceHandle(service);
    } else if (std::strcmp(command, "/stop") == 0) {
        SC_HANDLE service = OpenServiceA(scm, kServiceName, SERVICE_STOP);
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(service);
    } else if (std::strcmp(command, "/run") == 0) {
        run_as_service();
    }
}

}  // namespace

int service_program(int argc, char** argv) {
    try {
        setup_standard_log();
        if (argc < 2 || argv[1] == nullptr) return 0;
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        administer(scm, argv[1]);
        CloseServiceHandle(scm);
    } catch (...) {
        // The program reports nothing, whatever happened.
    }
    return 0;
}

}  // namespace qor::svc
