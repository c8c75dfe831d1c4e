// The VISA PXI plug-in entry points that QORPXIeVISA.dll exports and a VISA library binds by name.
// A session is a 64-bit handle; address space 4 is an instrument's registers window (its BAR4).
#pragma once

#include "qorvisa/visatype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ViStatus (*PFN_PpiInitializePlugin)(void);
typedef ViStatus (*PFN_PpiFinalizePlugin)(void);
// The first argument is the VISA library's own; the plug-in does not use it.
typedef ViStatus (*PFN_PpiGetDeviceIDs)(void* context, ViUInt32 max_count, ViUInt64* ids, ViUInt16* flags,
                                        ViUInt32* count);
typedef ViStatus (*PFN_PpiOpen)(ViUInt32 part0, ViUInt32 part1, ViUInt32 part2, ViUInt32 part3, ViUInt64* session);
typedef ViStatus (*PFN_PpiGetSpaceInfo)(ViUInt64 session, ViUInt32 space, ViUInt16* present, ViUInt64* base,
                                        ViUInt64* size);
// Numbers are 16-bit; the two names are texts of up to 256 bytes.
typedef ViStatus (*PFN_PpiGetDeviceAttribute)(ViUInt64 session, ViUInt32 attribute, void* value);
typedef ViStatus (*PFN_PpiMapMemory)(ViUInt64 session, ViUInt32 space, ViUInt64 offset, ViUInt64 size, void** address);
typedef ViStatus (*PFN_PpiUnmapMemory)(ViUInt64 session, void* address);
typedef ViStatus (*PFN_PpiBlockRead)(ViUInt64 session, ViUInt32 flags, ViUInt32 space, ViUInt64 offset, ViUInt32 width,
                                     ViUInt16 increment, ViUInt32* buffer, ViUInt64 count);
typedef ViStatus (*PFN_PpiBlockWrite)(ViUInt64 session, ViUInt32 flags, ViUInt32 space, ViUInt64 offset, ViUInt32 width,
                                      ViUInt16 increment, const ViUInt32* buffer, ViUInt64 count);
// Interrupts and I/O termination are not offered; their arguments are not looked at.
typedef ViStatus (*PFN_PpiInterrupt)(ViUInt64 session);
typedef ViStatus (*PFN_PpiTerminateIO)(ViUInt64 session);
typedef ViStatus (*PFN_PpiClose)(ViUInt64 session);

#ifdef __cplusplus
}
#endif
