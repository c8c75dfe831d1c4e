// Finding and binding a system module driver: the registry's "Library" value for a vendor and
// model, LoadLibraryA and GetProcAddress. Shared by every caller that talks to a chassis SMBus.
#pragma once

#include <windows.h>

#include <string>

#include "qorpxi/pxisa_sysmodule.h"

namespace qor::sysmodule {

// The entry points of one bound driver. The three that every caller needs are always set; the
// other two are null when the driver lacks them.
struct Entries {
    HMODULE module = nullptr;
    PFN_PXISA_SystemModule_GetCount get_count = nullptr;
    PFN_PXISA_SystemModule_GetName get_name = nullptr;
    PFN_PXISA_SystemModule_SMBusOperation smbus_operation = nullptr;
    PFN_PXISA_SystemModule_GetInformation get_information = nullptr;
    PFN_PXISA_SystemModule_GetChassisEEPROM get_chassis_eeprom = nullptr;
};

enum class BindStatus {
    ok,
    no_library,        // no "Library" value (or an empty one) for that vendor and model
    load_failed,       // LoadLibraryA refused the path
    missing_function,  // the module lacks GetCount, GetName or SMBusOperation
};

// The "Library" value for vendor and model: the caller's own registry view first, then the other
// view (a 32-bit driver registered only under Wow6432Node is still found, and the reverse). Empty
// when neither holds one.
std::string library_path(const std::string& vendor, const std::string& model);

// Loads the registered driver and resolves its entry points. A module that lacks one of the three
// required functions is left loaded (drivers are never freed) but not bound.
BindStatus bind(const std::string& vendor, const std::string& model, Entries& out);

}  // namespace qor::sysmodule
