// Where MinGW-w64's DDK headers differ from the WDK's, for the drivers' Windows build (forced in
// before every source). Keep each fix to what the headers lack or get wrong.
#pragma once

// wdm.h defines these two itself after <intrin.h> already has: keep intrin.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// The WMI access right for IoWMIOpenBlock, missing from MinGW-w64's wdm.h.
#define WMIGUID_QUERY 0x0001
