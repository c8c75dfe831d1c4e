// The VISA C API of libqorvisa: the types, status codes, attributes and functions that VISA
// programs (pyvisa's ctypes backend, pxiinfo) call, for PXI INSTR resources reached through PXI
// plug-ins and for the chassis' BACKPLANE resources reached through their trigger managers. Names
// and values are VISA's published ones; only what this library serves is here.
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

// What BACKPLANE sessions, locks and 64-bit programs add to the plug-in's vocabulary.
typedef ViString ViKeyId;
typedef const char* ViConstKeyId;
#define VI_TMO_INFINITE 0xFFFFFFFFu
#define VI_TRIG_TTL0 0
#define VI_TRIG_TTL7 7

#define VI_SUCCESS_TRIG_MAPPED ((ViStatus)0x3FFF007E)
#define VI_SUCCESS_NESTED_SHARED ((ViStatus)0x3FFF0099)
#define VI_SUCCESS_NESTED_EXCLUSIVE ((ViStatus)0x3FFF009A)
#define VI_ERROR_TMO ((ViStatus)0xBFFF0015)
#define VI_ERROR_CLOSING_FAILED ((ViStatus)0xBFFF0016)
#define VI_ERROR_INV_LOCK_TYPE ((ViStatus)0xBFFF0020)
#define VI_ERROR_INV_ACCESS_KEY ((ViStatus)0xBFFF0021)
#define VI_ERROR_INV_SETUP ((ViStatus)0xBFFF003A)
#define VI_ERROR_LINE_IN_USE ((ViStatus)0xBFFF0042)
#define VI_ERROR_TRIG_NMAPPED ((ViStatus)0xBFFF006E)
#define VI_ERROR_INV_MODE ((ViStatus)0xBFFF0091)
#define VI_ERROR_SESN_NLOCKED ((ViStatus)0xBFFF009C)
#define VI_ERROR_INV_LINE ((ViStatus)0xBFFF00A0)

#define VI_ATTR_PXI_CHASSIS 0x3FFF0206u
#define VI_ATTR_PXI_SRC_TRIG_BUS 0x3FFF020Du
#define VI_ATTR_PXI_DEST_TRIG_BUS 0x3FFF020Eu
// The BAR4 window's base and size as 32-bit numbers (the IDs above, which 32-bit programs use) and
// as 64-bit numbers (what 64-bit programs ask for).
#define VI_ATTR_PXI_MEM_BASE_BAR4_32 VI_ATTR_PXI_MEM_BASE_BAR4
#define VI_ATTR_PXI_MEM_SIZE_BAR4_32 VI_ATTR_PXI_MEM_SIZE_BAR4
#define VI_ATTR_PXI_MEM_BASE_BAR4_64 0x3FFF022Cu
#define VI_ATTR_PXI_MEM_SIZE_BAR4_64 0x3FFF023Cu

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

// Locks between sessions of every process: exclusive, or shared by the sessions that give the key.
QORVISA_API ViStatus viLock(ViSession vi, ViAccessMode lock_type, ViUInt32 timeout, ViConstKeyId requested_key,
                            ViChar access_key[]);
QORVISA_API ViStatus viUnlock(ViSession vi);

// Trigger lines of a BACKPLANE session: VI_TRIG_TTL0 + n is line n of the segments in
// VI_ATTR_PXI_SRC_TRIG_BUS (source) and VI_ATTR_PXI_DEST_TRIG_BUS (destination); mode is VI_NULL.
QORVISA_API ViStatus viMapTrigger(ViSession vi, ViInt16 source, ViInt16 destination, ViUInt16 mode);
QORVISA_API ViStatus viUnmapTrigger(ViSession vi, ViInt16 source, ViInt16 destination);
// Reserves count lines (segment trig_buses[k], line trig_lines[k]) all or none; on failure
// failure_index is the first element that failed (-1 when none is to blame).
QORVISA_API ViStatus viPxiReserveTriggers(ViSession vi, ViInt16 count, const ViInt16 trig_buses[],
                                          const ViInt16 trig_lines[], ViInt16* failure_index);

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
