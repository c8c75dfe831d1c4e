// OpenChassis: from a chassis number to a session, through the system description.
#pragma once

#include <optional>
#include <string>

#include "qorpxi/pxisa_sysmodule.h"
#include "svc/chassis_record.h"

namespace qor::svc {

// The three entry points of a bound system module driver.
struct SystemModuleDriver {
    PFN_PXISA_SystemModule_GetCount get_count = nullptr;
    PFN_PXISA_SystemModule_GetName get_name = nullptr;
    PFN_PXISA_SystemModule_SMBusOperation smbus_operation = nullptr;
};

// What OpenChassis needs from the operating system.
class OpenChassisHost {
public:
    virtual ~OpenChassisHost() = default;
    // The bytes of the named file ("pxiesys.ini") in the Windows directory; nullopt when it
    // cannot be opened.
    virtual std::optional<std::string> read_description(const std::string& file_name) = 0;
    // Loads the driver registered for a system module vendor and model; nullopt when there is
    // none, it cannot be loaded or it lacks one of the three functions.
    virtual std::optional<SystemModuleDriver> bind_system_module(const std::string& vendor,
                                                                 const std::string& model) = 0;
};

struct OpenChassisResult {
    int status;   // 0 or -3
    int session;  // -1 on failure
};

// Never touches the hardware: the line table of a new chassis starts with every line free.
OpenChassisResult open_chassis(ChassisTable& table, OpenChassisHost& host, int chassis_number);

// The host the service's OpenChassis method uses: none until the service host registers the
// Windows one (or a test sets another).
OpenChassisHost* service_open_chassis_host();
void set_service_open_chassis_host(OpenChassisHost* host);
// The Windows host: the description files in the Windows directory and the system module drivers
// the registry binds.
OpenChassisHost& win32_open_chassis_host();

}  // namespace qor::svc
