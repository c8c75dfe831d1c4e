// The deliverables pxiinfo reads, loaded by their installed Windows paths with LoadLibraryA and
// bound by name with GetProcAddress, as any application binds them. Loaded once per process and
// never freed: the DLLs keep process-wide state (the chassis enumeration caches its discovery).
#pragma once

#define PXISA_CHASSISTRIG_NO_PROTOTYPES
#include <windows.h>

#include <string>

#include "qorpxi/pxisa_chassis.h"
#include "qorpxi/pxisa_chassistrig.h"
#include "qorpxi/pxisa_peripheral.h"

namespace qor::pxiinfo {

constexpr const char* kVendor = "QOR Instruments Corporation";
constexpr const char* kClientDll = "C:\\Windows\\System32\\QORPXITrigMgr.dll";
constexpr const char* kExpressDll = "C:\\Windows\\System32\\QORPXIeTMDu.dll";
constexpr const char* kChassisDll = "C:\\Windows\\System32\\QORPXIeC.dll";
constexpr const char* kPeripheralDll = "C:\\Windows\\System32\\QORPXIeP.dll";

// The trigger functions of one trigger manager DLL that pxiinfo calls.
struct TriggerApi {
    std::string path;
    std::string error;  // why it is not bound; empty when bound
    PXISA_ChassisTrig_OpenChassis_t open = nullptr;
    PXISA_ChassisTrig_CloseChassis_t close = nullptr;
    PXISA_ChassisTrig_GetLineInformation_t info = nullptr;
    PXISA_ChassisTrig_ClearAllRoutesAndReservations_t clear_all = nullptr;
    PXISA_ChassisTrig_SetReservation_t reserve = nullptr;
    PXISA_ChassisTrig_SetRoute_t route = nullptr;
    PXISA_ChassisTrig_ClearRoute_t unroute = nullptr;
    bool bound() const { return error.empty(); }
};

struct ChassisEnumApi {
    std::string error;
    PFN_PXISA_Chassis_GetCount get_count = nullptr;
    PFN_PXISA_Chassis_GetPCIRootBusNumber root_bus = nullptr;
};

struct PeripheralApi {
    std::string error;
    PFN_PXISA_PeripheralModule_GetCount get_count = nullptr;
    PFN_PXISA_PeripheralModule_GetName get_name = nullptr;
    PFN_PXISA_PeripheralModule_GetInformation get_information = nullptr;
};

// Loads on first use; later calls return the same bindings.
const TriggerApi& trigger_api(const std::string& path);
const ChassisEnumApi& chassis_enum_api();
const PeripheralApi& peripheral_api();

// The trigger manager that serves a chassis model, or empty for a model none serves.
std::string trigger_manager_for(const std::string& model);

}  // namespace qor::pxiinfo
