// Test-only start-up work: holds the server thread while <root>/hold-startup exists, so tests can
// look at the service between its RUNNING report and the opening of its port. Also holds the
// service main where it creates its stop event while <root>/hold-stop-event exists (marking
// <root>/holding-stop-event meanwhile), so tests can send a stop while the service is starting.
#include "qorsvc/method_registry.h"

#include <dlfcn.h>
#include <qorbase/root.h>
#include <windows.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

void hold_while(const char* name) {
    auto root = qor::base::root();
    if (!root) return;
    const std::string flag = *root + "/" + name;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access(flag.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void hold_while_flagged() { hold_while("hold-startup"); }

const bool kRegistered = qor::svc::add_startup_task(&hold_while_flagged);

}  // namespace

// The service's own unnamed events go through here before the platform's.
extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                                      LPCSTR name) {
    using Fn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
    static Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "CreateEventA"));
    if (name == nullptr) {
        if (auto root = qor::base::root(); root && ::access((*root + "/hold-stop-event").c_str(), F_OK) == 0) {
            const std::string marker = *root + "/holding-stop-event";
            std::ofstream(marker).put('1');
            hold_while("hold-stop-event");
            ::unlink(marker.c_str());
        }
    }
    return next ? next(attributes, manual_reset, initial_state, name) : nullptr;
}
