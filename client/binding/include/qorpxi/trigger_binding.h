// Finding and binding a trigger manager: the DLL that serves a chassis model, LoadLibraryA by its
// installed path and GetProcAddress for the eight PXISA_ChassisTrig_* functions.
#pragma once

#define PXISA_CHASSISTRIG_NO_PROTOTYPES
#include <windows.h>

#include <string>

#include "qorpxi/pxisa_chassistrig.h"

namespace qor::trigbind {

constexpr const char* kClientDll = "C:\\Windows\\System32\\QORPXITrigMgr.dll";
constexpr const char* kExpressDll = "C:\\Windows\\System32\\QORPXIeTMDu.dll";

// The eight functions of one bound trigger manager.
struct Entries {
    HMODULE module = nullptr;
    PXISA_ChassisTrig_OpenChassis_t open = nullptr;
    PXISA_ChassisTrig_CloseChassis_t close = nullptr;
    PXISA_ChassisTrig_SetReservation_t reserve = nullptr;
    PXISA_ChassisTrig_SetReservationMultiple_t reserve_many = nullptr;
    PXISA_ChassisTrig_SetRoute_t route = nullptr;
    PXISA_ChassisTrig_ClearRoute_t unroute = nullptr;
    PXISA_ChassisTrig_GetLineInformation_t info = nullptr;
    PXISA_ChassisTrig_ClearAllRoutesAndReservations_t clear = nullptr;
};

// The installed trigger manager that serves a chassis model ("KQV20": the client of the service;
// "KQV20A", "KQV11A": the PXI Express trigger manager); empty for a model none serves.
std::string manager_for(const std::string& model);

// Loads the DLL and resolves the eight functions. Empty on success, else why not (the module is
// left loaded: trigger managers keep process-wide state and are never freed).
std::string bind(const std::string& path, Entries& out);

}  // namespace qor::trigbind
