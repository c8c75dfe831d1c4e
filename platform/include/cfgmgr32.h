// The configuration manager subset: device nodes by DEVINST, their parents and instance IDs.
#pragma once

#include "windows.h"

typedef DWORD DEVINST, *PDEVINST;
typedef DWORD DEVNODE, *PDEVNODE;
typedef DWORD CONFIGRET;

#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_BUFFER_SMALL 0x0000001A
#define CR_FAILURE 0x00000013

#define MAX_DEVICE_ID_LEN 200

// The parent of a device node; CR_NO_SUCH_DEVNODE for the root of the tree.
QORWIN_API CONFIGRET WINAPI CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags);
// The instance ID, zero-terminated; CR_BUFFER_SMALL when it does not fit with its terminator.
QORWIN_API CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG length, ULONG flags);
// Characters of the instance ID, without the terminator.
QORWIN_API CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG length, DEVINST device, ULONG flags);
