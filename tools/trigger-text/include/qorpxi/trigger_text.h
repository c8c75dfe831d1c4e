// Texts the trigger tools show: a line state's name, a chassis SMBus that did not answer, and why
// the trigger manager service could not be reached when the service control manager knows.
#pragma once

#include <cstdint>
#include <string>

namespace qor::trigtext {

// "not reserved", "reserved", "routed" or "unknown".
const char* state_name(int32_t state);

// What a user is told of a chassis SMBus that failed a transaction, with the system module
// driver's status: "the chassis' SMBus did not answer (system module status S)".
std::string bus_failure_text(int32_t system_module_status);

// The trigger manager service of this system as its service control manager sees it.
enum class ServiceState { running, not_running, not_installed, no_scm, unknown };
ServiceState service_state();

// Said only when the service control manager knows the service is not installed or not running:
// a call can also fail with the service up (an answer the library could not use). Empty otherwise.
std::string service_hint();

}  // namespace qor::trigtext
