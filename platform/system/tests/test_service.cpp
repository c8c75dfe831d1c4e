// A service program for the qorsys tests, shaped like the trigger manager service: it reports
// SERVICE_RUNNING at once, its handler signals a stop event, and the wait registered on that event
// reports SERVICE_STOPPED from a thread-pool thread; then the dispatcher call returns.
//
//   test_service [MODE]   MODE (the rest of its ImagePath) picks a behaviour:
//     run      (default) the flow above; accepts stop and shutdown
//     nostop   accepts no controls; user control 130 makes the handler report SERVICE_STOPPED
//     crash    reports SERVICE_RUNNING, then dies on a signal
//     silent   never connects to the service control manager
//
// What reaches the service is appended to <root>/<service name>.trace, one line per event:
// "args <argv...>", "control <n>", so tests can see it.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <winsvc.h>

#include <string>

namespace {

std::string g_mode = "run";
std::string g_name;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status = {
    SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0};
HANDLE g_stop_event = nullptr;
HANDLE g_wait = nullptr;

void trace(const std::string& line) {
    const char* root = getenv("QORPXI_ROOT");
    if (!root) return;
    std::string path = std::string(root) + "/" + g_name + ".trace";
    if (FILE* f = fopen(path.c_str(), "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

void report(DWORD state) {
    g_status.dwCurrentState = state;
    if (!SetServiceStatus(g_status_handle, &g_status))
        trace("SetServiceStatus failed " + std::to_string(GetLastError()));
}

void CALLBACK stop_reporter(PVOID, BOOLEAN) {
    CloseHandle(g_stop_event);
    g_stop_event = nullptr;
    UnregisterWait(g_wait);
    report(SERVICE_STOPPED);
}

void WINAPI handler(DWORD control) {
    trace("control " + std::to_string(control));
    if (g_mode == "nostop" && control == 130) {
        report(SERVICE_STOPPED);
        return;
    }
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return;
    report(SERVICE_STOP_PENDING);
    if (g_stop_event) SetEvent(g_stop_event);
}

void WINAPI service_main(DWORD argc, LPSTR* argv) {
    std::string line = "args";
    for (DWORD i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    trace(line);
    g_status_handle = RegisterServiceCtrlHandlerA(g_name.c_str(), handler);
    if (!g_status_handle) return;
    if (g_mode == "nostop") g_status.dwControlsAccepted = 0;
    // The stop event is there before the service says it runs: a stop may come at once.
    g_stop_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g_stop_event) return;
    RegisterWaitForSingleObject(&g_wait, g_stop_event, stop_reporter, nullptr, INFINITE, 0);
    report(SERVICE_RUNNING);
    if (g_mode == "crash") {
        usleep(20 * 1000);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_mode = argv[1];
    // The service name is the file name without ".exe": one binary serves every test service.
    std::string self = argv[0];
    auto slash = self.find_last_of("/\\");
    g_name = self.substr(slash == std::string::npos ? 0 : slash + 1);
    if (g_name.size() > 4 && g_name.compare(g_name.size() - 4, 4, ".exe") == 0) g_name.resize(g_name.size() - 4);
    if (g_mode == "silent") {
        sleep(60);
        return 0;
    }
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(g_name.c_str()), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        trace("dispatcher failed " + std::to_string(GetLastError()));
        return 1;
    }
    trace("dispatcher returned");
    return 0;
}
