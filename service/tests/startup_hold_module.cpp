// Test-only start-up work: holds the server thread while <root>/hold-startup exists, so tests can
// look at the service between its RUNNING report and the opening of its port.
#include "qorsvc/method_registry.h"

#include <qorbase/root.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

void hold_while_flagged() {
    auto root = qor::base::root();
    if (!root) return;
    const std::string flag = *root + "/hold-startup";
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access(flag.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

const bool kRegistered = qor::svc::add_startup_task(&hold_while_flagged);

}  // namespace
