// The PXI peripheral module enumeration exports of QORPXIeP.dll: the maker's instruments (vendor
// "QOR Instruments Corporation", model "Korvamid"), their names, VISA resource strings and a few
// numeric facts. 0 success, -1 every failure. The same routines are exported a second time under
// the decorated names "_QOR_pm_GetCount@12", "_QOR_pm_GetInformation@16" and "_QOR_pm_GetName@20",
// and by the ordinals 301 to 306.
#pragma once

#include <windows.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Scans the instruments anew; a scan that finds any replaces the module table.
__declspec(dllexport) int32_t WINAPI
    PXISA_PeripheralModule_GetCount(const char* vendor, const char* model, uint32_t* count);
// Index from 1; name and resource are buffers of 256 bytes.
__declspec(dllexport) int32_t WINAPI
    PXISA_PeripheralModule_GetName(const char* vendor, const char* model, int32_t index, char* name, char* resource);
// Module name as GetName gave it; attributes 0, 100 (PCI bus), 101, 102 (PXI slot).
__declspec(dllexport) int32_t WINAPI PXISA_PeripheralModule_GetInformation(const char* module_name, const char* unused,
                                                                           int32_t attribute, uint32_t* value);

typedef int32_t(WINAPI* PFN_PXISA_PeripheralModule_GetCount)(const char*, const char*, uint32_t*);
typedef int32_t(WINAPI* PFN_PXISA_PeripheralModule_GetName)(const char*, const char*, int32_t, char*, char*);
typedef int32_t(WINAPI* PFN_PXISA_PeripheralModule_GetInformation)(const char*, const char*, int32_t, uint32_t*);

#ifdef __cplusplus
}
#endif
