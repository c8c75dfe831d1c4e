// The PXI trigger management interface: the eight PXISA_ChassisTrig_* functions that both trigger
// manager DLLs export.
#pragma once

#include <windows.h>
#include <stdint.h>

#include "qorpxi/pxisa_trig.h"

#ifdef __cplusplus
extern "C" {
#endif

// Client labels are 1 to 255 characters; a label buffer of this size holds any of them.
#define PXISA_TRIG_LABEL_BUFFER 256

// These pointer types mirror the prototypes below, so a program that looks an export up at run
// time can call it. A signature changed here must change there too; WINAPI is part of the type,
// since on 32-bit x86 it decides who clears the stack.
typedef int32_t(WINAPI* PXISA_ChassisTrig_OpenChassis_t)(int32_t chassis, const char* label, int32_t* handle);
typedef void(WINAPI* PXISA_ChassisTrig_CloseChassis_t)(int32_t handle);
typedef int32_t(WINAPI* PXISA_ChassisTrig_SetReservation_t)(int32_t handle, int32_t bus, int32_t line, int32_t reserve);
// The two arrays are parallel: pair k is buses[k] with lines[k], and count is the number of pairs,
// not of integers.
typedef int32_t(WINAPI* PXISA_ChassisTrig_SetReservationMultiple_t)(int32_t handle, int32_t count, const int32_t* buses,
                                                                    const int32_t* lines, int32_t* failed_index);
typedef int32_t(WINAPI* PXISA_ChassisTrig_SetRoute_t)(int32_t handle, int32_t source_bus, int32_t source_line,
                                                      int32_t destination_bus, int32_t destination_line);
typedef int32_t(WINAPI* PXISA_ChassisTrig_ClearRoute_t)(int32_t handle, int32_t destination_bus,
                                                        int32_t destination_line);
// No size goes with label, so the caller's buffer needs PXISA_TRIG_LABEL_BUFFER bytes: up to 255
// characters and the terminating zero.
typedef int32_t(WINAPI* PXISA_ChassisTrig_GetLineInformation_t)(int32_t handle, int32_t bus, int32_t line,
                                                                int32_t* state, int32_t* source_bus,
                                                                int32_t* source_line, char* label);
typedef int32_t(WINAPI* PXISA_ChassisTrig_ClearAllRoutesAndReservations_t)(int32_t handle);

#ifndef PXISA_CHASSISTRIG_NO_PROTOTYPES
// Defining PXISA_CHASSISTRIG_NO_PROTOTYPES before the include drops these declarations and keeps
// the pointer types, which suits code that binds at run time.
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_OpenChassis(int32_t chassis, const char* label, int32_t* handle);
__declspec(dllexport) void WINAPI PXISA_ChassisTrig_CloseChassis(int32_t handle);
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_SetReservation(int32_t handle, int32_t bus, int32_t line, int32_t reserve);
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_SetReservationMultiple(int32_t handle, int32_t count, const int32_t* buses, const int32_t* lines,
                                             int32_t* failed_index);
// All four coordinates are plain int32_t, so swapped arguments still compile: the order is source
// before destination, and bus before line within each.
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_SetRoute(int32_t handle, int32_t source_bus, int32_t source_line,
                                                                int32_t destination_bus, int32_t destination_line);
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_ClearRoute(int32_t handle, int32_t destination_bus, int32_t destination_line);
__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_GetLineInformation(int32_t handle, int32_t bus, int32_t line, int32_t* state, int32_t* source_bus,
                                         int32_t* source_line, char* label);
__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_ClearAllRoutesAndReservations(int32_t handle);
#endif

#ifdef __cplusplus
}
#endif
