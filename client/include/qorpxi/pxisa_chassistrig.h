// The PXI trigger management interface: the eight PXISA_ChassisTrig_* functions that both trigger
// manager DLLs export, their status codes and line states.
#pragma once

#include <windows.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kPXISA_Trig_NotReserved = 0,
    kPXISA_Trig_Reserved = 1,
    kPXISA_Trig_Routed = 2,
};

// Statuses: 0 success, -1 the call did not complete, -2 no bridge can drive that route,
// -3 invalid request, -4 not reserved, -5 already reserved by the caller, -6 routed or route
// conflict, -7 held by another label, -8 chassis faulted.
#define PXISA_TRIG_SUCCESS 0
#define PXISA_TRIG_NOT_COMPLETED (-1)
#define PXISA_TRIG_NO_ROUTE (-2)
#define PXISA_TRIG_INVALID (-3)
#define PXISA_TRIG_NOT_RESERVED (-4)
#define PXISA_TRIG_ALREADY_RESERVED (-5)
#define PXISA_TRIG_ROUTED (-6)
#define PXISA_TRIG_OTHER_LABEL (-7)
#define PXISA_TRIG_FAULTED (-8)

// Client labels are 1 to 255 characters; a label buffer of this size holds any of them.
#define PXISA_TRIG_LABEL_BUFFER 256

typedef int32_t(WINAPI* PXISA_ChassisTrig_OpenChassis_t)(int32_t chassis, const char* label, int32_t* handle);
typedef void(WINAPI* PXISA_ChassisTrig_CloseChassis_t)(int32_t handle);
typedef int32_t(WINAPI* PXISA_ChassisTrig_SetReservation_t)(int32_t handle, int32_t bus, int32_t line,
                                                            int32_t reserve);
typedef int32_t(WINAPI* PXISA_ChassisTrig_SetReservationMultiple_t)(int32_t handle, int32_t count,
                                                                    const int32_t* buses, const int32_t* lines,
                                                                    int32_t* failed_index);
typedef int32_t(WINAPI* PXISA_ChassisTrig_SetRoute_t)(int32_t handle, int32_t source_bus, int32_t source_line,
                                                      int32_t destination_bus, int32_t destination_line);
typedef int32_t(WINAPI* PXISA_ChassisTrig_ClearRoute_t)(int32_t handle, int32_t destination_bus,
                                                        int32_t destination_line);
typedef int32_t(WINAPI* PXISA_ChassisTrig_GetLineInformation_t)(int32_t handle, int32_t bus, int32_t line,
                                                                int32_t* state, int32_t* source_bus,
                                                                int32_t* source_line, char* label);
typedef int32_t(WINAPI* PXISA_ChassisTrig_ClearAllRoutesAndReservations_t)(int32_t handle);

#ifndef PXISA_CHASSISTRIG_NO_PROTOTYPES
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_OpenChassis(int32_t chassis, const char* label, int32_t* handle);
__declspec(dllexport) void WINAPI PXISA_ChassisTrig_CloseChassis(int32_t handle);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_SetReservation(int32_t handle, int32_t bus, int32_t line,
                                                                int32_t reserve);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_SetReservationMultiple(int32_t handle, int32_t count,
                                                                        const int32_t* buses,
                                                                        const int32_t* lines,
                                                                        int32_t* failed_index);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_SetRoute(int32_t handle, int32_t source_bus, int32_t source_line,
                                                          int32_t destination_bus, int32_t destination_line);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_ClearRoute(int32_t handle, int32_t destination_bus,
                                                            int32_t destination_line);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_GetLineInformation(int32_t handle, int32_t bus, int32_t line,
                                                                    int32_t* state, int32_t* source_bus,
                                                                    int32_t* source_line, char* label);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_ClearAllRoutesAndReservations(int32_t handle);
#endif

#ifdef __cplusplus
}
#endif
