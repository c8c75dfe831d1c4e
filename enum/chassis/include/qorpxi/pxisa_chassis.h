// The PXI chassis enumeration exports of QORPXIeC.dll: how many of the maker's chassis of a model
// the PCI tree holds, and the PCI bus each chassis' roots sit on. 0 success, -1 every failure.
#pragma once

#include <windows.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Vendor "QOR Instruments Corporation"; models "KQV11", "KQV11A", "LQV11", "KQV20", "KQV20A",
// "LQV05". The first call with the right vendor discovers the chassis of the whole process.
__declspec(dllexport) int32_t WINAPI PXISA_Chassis_GetCount(const char* vendor, const char* model, uint32_t* count);
// Root index from 1 (1 or 2 for "KQV20" and "KQV20A"), chassis index from 1. Answers from the
// last successful count only.
__declspec(dllexport) int32_t WINAPI
    PXISA_Chassis_GetPCIRootBusNumber(const char* vendor, const char* model, int32_t root_index, int32_t chassis_index,
                                      uint32_t* bus_number);

typedef int32_t(WINAPI* PFN_PXISA_Chassis_GetCount)(const char*, const char*, uint32_t*);
typedef int32_t(WINAPI* PFN_PXISA_Chassis_GetPCIRootBusNumber)(const char*, const char*, int32_t, int32_t, uint32_t*);

#ifdef __cplusplus
}
#endif
