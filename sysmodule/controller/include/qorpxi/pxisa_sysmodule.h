// The PXI system module interface: the five functions every system module driver exports, their
// status codes, the SMBus protocol values and the information fields. Shared by the drivers that
// implement it and by every caller that binds a driver at run time.
#pragma once

#include <stdint.h>

#include <windows.h>

// A driver defines PXISA_SYSMODULE_EXPORTS before including this header so that its definitions of
// the five functions are exported; callers bind them with GetProcAddress and need no declarations.
#ifdef __cplusplus
#define PXISA_SM_EXTERN extern "C"
#else
#define PXISA_SM_EXTERN extern
#endif
#ifdef PXISA_SYSMODULE_EXPORTS
#define PXISA_SM_API PXISA_SM_EXTERN __declspec(dllexport)
#else
#define PXISA_SM_API PXISA_SM_EXTERN
#endif

// Status codes: 0 success, every failure negative.
#define SM_SUCCESS 0
#define SM_ERROR_OPERATION (-1)
#define SM_ERROR_INVALID_PARAMETER (-2)
#define SM_ERROR_CHECKSUM (-3)
#define SM_ERROR_NO_DRIVER (-4)
#define SM_ERROR_INTERNAL (-5)
#define SM_ERROR_MUTEX (-6)
#define SM_ERROR_MUTEX_TIMEOUT (-7)
// Transfer failures; only the EEPROM read reports them, an SMBus operation reports -1 instead.
#define SM_ERROR_TIMEOUT (-101)
#define SM_ERROR_DEVICE (-102)
#define SM_ERROR_BUSY (-103)
#define SM_ERROR_TRANSACTION_FAILED (-104)

// The protocol argument of PXISA_SystemModule_SMBusOperation; every other value is refused.
#define SMBUS_QUICK_COMMAND 0
#define SMBUS_SEND_BYTE 1
#define SMBUS_RECEIVE_BYTE 2
#define SMBUS_WRITE_BYTE 3
#define SMBUS_READ_BYTE 4
#define SMBUS_WRITE_WORD 5
#define SMBUS_READ_WORD 6  // low byte first in rdBuf
#define SMBUS_PROCESS_CALL 7
#define SMBUS_BLOCK_WRITE 8  // at most 32 bytes
#define SMBUS_BLOCK_READ 9   // 1 to 32 bytes
#define SMBUS_PROTOCOL_FIRST SMBUS_QUICK_COMMAND
#define SMBUS_PROTOCOL_LAST SMBUS_BLOCK_READ

// Largest SMBus block payload.
#define SMBUS_BLOCK_MAX 32

// The field argument of PXISA_SystemModule_GetInformation; every other value is refused.
#define MaxLink1WidthIn2LinkMode 0
#define MaxLink2WidthIn2LinkMode 1
#define MaxLink1WidthIn4LinkMode 2
#define MaxLink2WidthIn4LinkMode 3
#define MaxLink3WidthIn4LinkMode 4
#define MaxLink4WidthIn4LinkMode 5
#define NumberOfValidLinks 100
#define Link1BusNumber 101
#define Link2BusNumber 102
#define Link3BusNumber 103
#define Link4BusNumber 104
#define Link1BusParentBridgeSubordinateBusNumber 105
#define Link2BusParentBridgeSubordinateBusNumber 106
#define Link3BusParentBridgeSubordinateBusNumber 107
#define Link4BusParentBridgeSubordinateBusNumber 108

// Name and address information texts fit in this many bytes with their terminator.
#define PXISA_SM_NAME_MAX 100
// The chassis EEPROM image.
#define PXISA_SM_EEPROM_SIZE 256

// Where callers find a driver: HKLM\<this>\<vendor>\<model>, string value "Library". A 32-bit
// caller on 64-bit Windows may find it under the Wow6432Node form instead.
#define PXISA_SM_REGISTRY_PATH "SOFTWARE\\PXISA\\Services\\System Modules"
#define PXISA_SM_REGISTRY_PATH_WOW64 "SOFTWARE\\Wow6432Node\\PXISA\\Services\\System Modules"
#define PXISA_SM_LIBRARY_VALUE "Library"

// The five functions, as pointer types for binding...
typedef int32_t(WINAPI* PFN_PXISA_SystemModule_GetCount)(const char* vendor, const char* model, int32_t* count);
typedef int32_t(WINAPI* PFN_PXISA_SystemModule_GetName)(const char* vendor, const char* model, int32_t index,
                                                        char* name, char* addressInfo);
typedef int32_t(WINAPI* PFN_PXISA_SystemModule_GetInformation)(const char* name, const char* addressInfo, int32_t field,
                                                               int32_t* value);
typedef int32_t(WINAPI* PFN_PXISA_SystemModule_GetChassisEEPROM)(const char* name, const char* addressInfo,
                                                                 uint8_t* eeprom);
typedef int32_t(WINAPI* PFN_PXISA_SystemModule_SMBusOperation)(const char* name, const char* addressInfo,
                                                               int32_t protocol, int32_t address, int32_t command,
                                                               int32_t pec, int32_t wrBufCount, const uint8_t* wrBuf,
                                                               int32_t* rdBufCount, uint8_t* rdBuf);

// ...and as declarations for the drivers that define them.
PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetCount(const char* vendor, const char* model, int32_t* count);
PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetName(const char* vendor, const char* model, int32_t index, char* name,
                                                       char* addressInfo);
PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetInformation(const char* name, const char* addressInfo, int32_t field,
                                                              int32_t* value);
PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetChassisEEPROM(const char* name, const char* addressInfo,
                                                                uint8_t* eeprom);
PXISA_SM_API int32_t WINAPI PXISA_SystemModule_SMBusOperation(const char* name, const char* addressInfo,
                                                              int32_t protocol, int32_t address, int32_t command,
                                                              int32_t pec, int32_t wrBufCount, const uint8_t* wrBuf,
                                                              int32_t* rdBufCount, uint8_t* rdBuf);
