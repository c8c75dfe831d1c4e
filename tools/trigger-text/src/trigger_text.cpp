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

std::string service_hint() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return "";
    SC_HANDLE service = OpenServiceA(scm, "QORPXITrigMgrSvc", SERVICE_QUERY_STATUS);
    std::string hint;
    SERVICE_STATUS status{};
    if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
        hint = "the trigger manager service is not installed";
    else if (service && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_RUNNING)
        hint = "the trigger manager service is not running";
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return hint;
}

}  // namespace qor::trigtext
