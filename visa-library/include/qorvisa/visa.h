// The VISA C API of libqorvisa: the types, status codes, attributes and functions that VISA
// programs (pyvisa's ctypes backend, pxiinfo) call, for PXI INSTR resources reached through PXI
// plug-ins. Names and values are VISA's published ones; only what this library serves is here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qorvisa/visatype.h"

// Only the library's own build marks the functions for export.
#ifdef QORVISA_BUILD
#define QORVISA_API __attribute__((visibility("default")))
#else
#define QORVISA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Resource manager, resources and attributes.
QORVISA_API ViStatus viOpenDefaultRM(ViSession* rm);
QORVISA_API ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViFindList* list, ViUInt32* count, ViChar desc[]);
QORVISA_API ViStatus viFindNext(ViFindList list, ViChar desc[]);
QORVISA_API ViStatus viParseRsrc(ViSession rm, ViConstRsrc name, ViUInt16* intf_type, ViUInt16* intf_num);
QORVISA_API ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViUInt16* intf_type, ViUInt16* intf_num,
                                   ViChar rsrc_class[], ViChar expanded[], ViChar alias[]);
QORVISA_API ViStatus viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViSession* vi);
QORVISA_API ViStatus viClose(ViObject object);
QORVISA_API ViStatus viGetAttribute(ViObject object, ViAttr attribute, void* state);
QORVISA_API ViStatus viSetAttribute(ViObject object, ViAttr attribute, ViAttrState state);
QORVISA_API ViStatus viStatusDesc(ViObject object, ViStatus status, ViChar desc[]);

// Events: this library enables none, so there is never one to disable or discard. pyvisa
// calls both when it closes a session.
QORVISA_API ViStatus viDisableEvent(ViSession vi, ViUInt32 event_type, ViUInt16 mechanism);
QORVISA_API ViStatus viDiscardEvents(ViSession vi, ViUInt32 event_type, ViUInt16 mechanism);

// Register access through the plug-in's block transfers.
QORVISA_API ViStatus viIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8* value);
QORVISA_API ViStatus viIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16* value);
QORVISA_API ViStatus viIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32* value);
QORVISA_API ViStatus viOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8 value);
QORVISA_API ViStatus viOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16 value);
QORVISA_API ViStatus viOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32 value);
QORVISA_API ViStatus viMoveIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize count, ViUInt32* buffer);
QORVISA_API ViStatus viMoveOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize count,
                                 const ViUInt32* buffer);

// The mapped window: one mapping per session, plain memory accesses through it.
QORVISA_API ViStatus viMapAddress(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize size, ViBoolean access,
                                  ViAddr suggested, ViAddr* address);
QORVISA_API ViStatus viUnmapAddress(ViSession vi);
QORVISA_API void viPeek32(ViSession vi, ViAddr address, ViUInt32* value);
QORVISA_API void viPoke32(ViSession vi, ViAddr address, ViUInt32 value);

#ifdef __cplusplus
}
#endif
