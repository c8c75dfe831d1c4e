// Device I/O control codes: how a control code packs device type, access, function and method.
#pragma once

#include "qorwin/basetypes.h"

// The arguments come in the order function, method, access, but access sits above function in the
// packed code. CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) gives
// 0x220000 | 0x2000 = 0x222000.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Undoes the top field of CTL_CODE: 0x222000 gives back 0x22.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode & 0xffff0000)) >> 16)
// The method is the low two bits, so the four METHOD_ values below fill the field.
#define METHOD_FROM_CTL_CODE(ctrlCode) ((DWORD)(ctrlCode & 3))

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
// Read and write are separate bits, so a code that needs both carries 3.
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

#ifndef QOR_DEVICE_TYPE_DEFINED
#define QOR_DEVICE_TYPE_DEFINED
typedef ULONG DEVICE_TYPE;
#endif

#define FILE_DEVICE_BEEP 0x00000001
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_PARALLEL_PORT 0x00000016
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_ACPI 0x00000032
#define FILE_DEVICE_SMB 0x0000003c
