// Where MinGW-w64's DDK headers differ from the WDK's, for the drivers' Windows build (forced in
// before every source). Keep each fix to what the headers lack or get wrong.
#pragma once

// wdm.h defines these two itself after <intrin.h> already has: keep intrin.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// The WMI access right for IoWMIOpenBlock, missing from MinGW-w64's wdm.h.
#define WMIGUID_QUERY 0x0001

// A full memory barrier, missing from MinGW-w64's wdm.h.
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)

// ntoskrnl exports RtlIsNtDdiVersionAvailable (Windows 8 on, and Wine's); MinGW-w64's wdm.h names
// only the static wdmlib form of older targets, which it does not ship. The name kept as it is
// makes wdm.h declare the wdmlib form unused; this declares the export.
#define RtlIsNtDdiVersionAvailable RtlIsNtDdiVersionAvailable
#ifdef __cplusplus
extern "C"
#endif
    __declspec(dllimport) unsigned char __stdcall RtlIsNtDdiVersionAvailable(unsigned long version);

// RtlQueryRegistryValues' type check of a direct value (Windows 8 on), missing from MinGW-w64's
// wdm.h: the expected type sits in the top byte of DefaultType.
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
