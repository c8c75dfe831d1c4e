// The eight PXISA_ChassisTrig_* exports of the PXI Express trigger manager. CloseChassis returns a
// status here (0, -3 or -8), unlike the client library's.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "qorpxi/pxisa_trig.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C interface to the trigger operations, with unmangled names, the WINAPI calling
// convention and only 32-bit integers and plain pointers as parameters. OpenChassis gives out the
// session number that the other calls take first, and results come back through pointers beside
// the returned status.
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_OpenChassis(int32_t chassis, const char* label, int32_t* session);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_CloseChassis(int32_t session);
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_SetReservation(int32_t session, int32_t bus, int32_t line, int32_t reserve);
// buses and lines run in parallel: element i of both names one trigger line.
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_SetReservationMultiple(int32_t session, int32_t count, const int32_t* buses, const int32_t* lines,
                                             int32_t* failed_index);
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_SetRoute(int32_t session, int32_t source_bus, int32_t source_line, int32_t destination_bus,
                               int32_t destination_line);
// The destination alone names the route.
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_ClearRoute(int32_t session, int32_t destination_bus, int32_t destination_line);
// No length is passed for label, so the caller must provide room for the label and its terminator.
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_GetLineInformation(int32_t session, int32_t bus, int32_t line, int32_t* state,
                                         int32_t* source_bus, int32_t* source_line, char* label);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_ClearAllRoutesAndReservations(int32_t session);

#ifdef __cplusplus
}
#endif
