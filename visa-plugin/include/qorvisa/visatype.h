// VISA's basic types, completion and error codes and the attributes of PXI INSTR sessions, with
// their published names and values: what the PXI plug-in answers with and what the VISA library
// adds on top. Only what the two serve is here.
#pragma once

#include <stdint.h>

// Basic types. The 64-bit forms of the address and attribute types, as on a 64-bit host.
typedef int32_t ViStatus;
typedef uint32_t ViUInt32;
typedef int32_t ViInt32;
typedef uint16_t ViUInt16;
typedef int16_t ViInt16;
typedef uint8_t ViUInt8;
typedef uint64_t ViUInt64;
typedef uint16_t ViBoolean;
typedef char ViChar;
typedef const char* ViConstString;
typedef char* ViString;
typedef const char* ViConstRsrc;
typedef char* ViRsrc;
typedef ViUInt32 ViObject;
typedef ViObject ViSession;
typedef ViObject ViFindList;
typedef ViUInt32 ViAttr;
typedef ViUInt32 ViAccessMode;
typedef uint64_t ViAttrState;
typedef uint64_t ViBusAddress;
typedef uint64_t ViBusAddress64;
typedef uint64_t ViBusSize;
typedef void* ViAddr;

#define VI_NULL 0
#define VI_TRUE 1
#define VI_FALSE 0
#define VI_FIND_BUFLEN 256
#define VI_NO_LOCK 0
#define VI_EXCLUSIVE_LOCK 1
#define VI_SHARED_LOCK 2
#define VI_LOAD_CONFIG 4
#define VI_TMO_IMMEDIATE 0
#define VI_INTF_PXI 5
#define VI_UNKNOWN_SLOT (-1)

// Address spaces of a PXI INSTR session; the plug-in numbers the same BARs 0 to 5.
#define VI_PXI_CFG_SPACE 10
#define VI_PXI_BAR0_SPACE 11
#define VI_PXI_BAR1_SPACE 12
#define VI_PXI_BAR2_SPACE 13
#define VI_PXI_BAR3_SPACE 14
#define VI_PXI_BAR4_SPACE 15
#define VI_PXI_BAR5_SPACE 16
#define VI_PXI_ADDR_NONE 0
#define VI_PXI_ADDR_MEM 1
#define VI_PXI_ADDR_IO 2

// Completion and warning codes.
#define VI_SUCCESS ((ViStatus)0)
#define VI_SUCCESS_EVENT_DIS ((ViStatus)0x3FFF0003)
#define VI_SUCCESS_QUEUE_EMPTY ((ViStatus)0x3FFF0004)
#define VI_SUCCESS_MAX_CNT ((ViStatus)0x3FFF0006)
#define VI_WARN_NULL_OBJECT ((ViStatus)0x3FFF0082)
#define VI_WARN_UNKNOWN_STATUS ((ViStatus)0x3FFF0085)

// Error codes.
#define VI_ERROR_SYSTEM_ERROR ((ViStatus)0xBFFF0000)
#define VI_ERROR_INV_OBJECT ((ViStatus)0xBFFF000E)
#define VI_ERROR_INV_SESSION VI_ERROR_INV_OBJECT
#define VI_ERROR_RSRC_LOCKED ((ViStatus)0xBFFF000F)
#define VI_ERROR_INV_EXPR ((ViStatus)0xBFFF0010)
#define VI_ERROR_RSRC_NFOUND ((ViStatus)0xBFFF0011)
#define VI_ERROR_INV_RSRC_NAME ((ViStatus)0xBFFF0012)
#define VI_ERROR_INV_ACC_MODE ((ViStatus)0xBFFF0013)
#define VI_ERROR_NSUP_ATTR ((ViStatus)0xBFFF001D)
#define VI_ERROR_NSUP_ATTR_STATE ((ViStatus)0xBFFF001E)
#define VI_ERROR_ATTR_READONLY ((ViStatus)0xBFFF001F)
#define VI_ERROR_BERR ((ViStatus)0xBFFF0038)
#define VI_ERROR_ALLOC ((ViStatus)0xBFFF003C)
#define VI_ERROR_INV_SPACE ((ViStatus)0xBFFF004E)
#define VI_ERROR_INV_OFFSET ((ViStatus)0xBFFF0051)
#define VI_ERROR_INV_WIDTH ((ViStatus)0xBFFF0052)
#define VI_ERROR_NSUP_OFFSET ((ViStatus)0xBFFF0054)
#define VI_ERROR_WINDOW_NMAPPED ((ViStatus)0xBFFF0057)
#define VI_ERROR_NSUP_OPER ((ViStatus)0xBFFF0067)
#define VI_ERROR_NSUP_ALIGN_OFFSET ((ViStatus)0xBFFF0070)
#define VI_ERROR_USER_BUF ((ViStatus)0xBFFF0071)
#define VI_ERROR_NSUP_WIDTH ((ViStatus)0xBFFF0076)
#define VI_ERROR_INV_PARAMETER ((ViStatus)0xBFFF0078)
#define VI_ERROR_INV_SIZE ((ViStatus)0xBFFF007B)
#define VI_ERROR_WINDOW_MAPPED ((ViStatus)0xBFFF0080)
#define VI_ERROR_NIMPL_OPER ((ViStatus)0xBFFF0081)
#define VI_ERROR_INV_LENGTH ((ViStatus)0xBFFF0083)
#define VI_ERROR_LIBRARY_NFOUND ((ViStatus)0xBFFF009E)

// Attributes of the resource manager and of every session.
#define VI_ATTR_RSRC_CLASS 0xBFFF0001u
#define VI_ATTR_RSRC_NAME 0xBFFF0002u
#define VI_ATTR_RSRC_IMPL_VERSION 0x3FFF0003u
#define VI_ATTR_RSRC_LOCK_STATE 0x3FFF0004u
#define VI_ATTR_RSRC_SPEC_VERSION 0x3FFF0170u
#define VI_ATTR_RSRC_MANF_NAME 0xBFFF0174u
#define VI_ATTR_RSRC_MANF_ID 0x3FFF0175u
#define VI_ATTR_TMO_VALUE 0x3FFF001Au
#define VI_ATTR_INTF_TYPE 0x3FFF0171u
#define VI_ATTR_INTF_NUM 0x3FFF0176u

// Attributes of a PXI INSTR session.
#define VI_ATTR_DMA_ALLOW_EN 0x3FFF001Eu
#define VI_ATTR_PXI_ALLOW_WRITE_COMBINE 0x3FFF0246u
#define VI_ATTR_MANF_ID 0x3FFF00D9u
#define VI_ATTR_MODEL_CODE 0x3FFF00DFu
#define VI_ATTR_MANF_NAME 0xBFFF0072u
#define VI_ATTR_MODEL_NAME 0xBFFF0077u
#define VI_ATTR_SLOT 0x3FFF00E8u
#define VI_ATTR_PXI_DEV_NUM 0x3FFF0201u
#define VI_ATTR_PXI_FUNC_NUM 0x3FFF0202u
#define VI_ATTR_PXI_BUS_NUM 0x3FFF0205u
#define VI_ATTR_PXI_SLOTPATH 0xBFFF0207u
#define VI_ATTR_PXI_MEM_TYPE_BAR4 0x3FFF0215u
#define VI_ATTR_PXI_MEM_BASE_BAR4 0x3FFF0225u
#define VI_ATTR_PXI_MEM_SIZE_BAR4 0x3FFF0235u
#define VI_ATTR_WIN_ACCESS 0x3FFF00C3u
#define VI_ATTR_WIN_BASE_ADDR 0x3FFF0098u
#define VI_ATTR_WIN_SIZE 0x3FFF009Au
#define VI_ATTR_SRC_INCREMENT 0x3FFF0040u
#define VI_ATTR_DEST_INCREMENT 0x3FFF0041u

// VI_ATTR_WIN_ACCESS values.
#define VI_NMAPPED 1
#define VI_USE_OPERS 2
#define VI_DEREF_ADDR 3
