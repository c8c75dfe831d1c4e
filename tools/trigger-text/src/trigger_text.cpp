/*
 * Words the state of a trigger line, an SMBus failure and the trigger manager service for the
 * user. service_hint asks service_state and speaks only for the two states that explain a failed
 * call.
 */
#define PXISA_CHASSISTRIG_NO_PROTOTYPES
#include "qorpxi/trigger_text.h"

#include <windows.h>
#include <winsvc.h>

#include "qorpxi/pxisa_chassistrig.h"

namespace qor::trigtext {

const char* state_name(int32_t state) {
    switch (state) {
    case kPXISA_Trig_NotReserved: return "not reserved";
    case kPXISA_Trig_Reserved: return "reserved";
    case kPXISA_Trig_Routed: return "routed";
    default: return "unknown";
    }
}

std::string bus_failure_text(int32_t system_module_status) {
    return "the chassis' SMBus did not answer (system module status " + std::to_string(system_module_status) + ")";
}

ServiceState service_state() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return ServiceState::no_scm;
    SC_HANDLE service = OpenServiceA(scm, "QORPXITrigMgrSvc", SERVICE_QUERY_STATUS);
    // Stays unknown when the service exists but cannot be opened or queried, for example for lack
    // of access rights.
    ServiceState state = ServiceState::unknown;
    SERVICE_STATUS status{};
    // GetLastError has to be read before another Windows call can replace the code OpenServiceA
    // left. A service that is still starting or stopping counts as not running.
    if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
        state = ServiceState::not_installed;
    else if (service && QueryServiceStatus(service, &status))
        state = status.dwCurrentState == SERVICE_RUNNING ? ServiceState::running : ServiceState::not_running;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return state;
}

std::string service_hint() {
    switch (service_state()) {
    case ServiceState::not_installed: return "the trigger manager service is not installed";
    case ServiceState::not_running: return "the trigger manager service is not running";
    // Running, unknown and an unreachable service control manager all give no hint.
    default: return "";
    }
}

}  // namespace qor::trigtext
