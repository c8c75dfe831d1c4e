// The transport unit of the controller system module driver: the host driver's device controls
// and what comes back from them. Every function runs with the per-host mutex held by its caller
// and returns 0 or a negative system module status.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "qorpxi/MyLogger.h"
#include "qorpxi/smbhost_ioctl.h"
#include "smdu_core.h"

// One system module: the host driver device opened for it and where its SMBus host sits.
struct CardInfo {
    uint16_t present;                        // 1 once the host driver device was opened for it
    uint16_t kindFlag;                       // bit 0 of the I/O base reply; 1 when that query failed
    uint32_t ioBase;                         // the I/O base reply with its two low bits cleared
    HANDLE hDev;                             // the opened host driver device (entry 0 only)
    uint16_t bus, device, function, fourth;  // PCI location of the SMBus host; fourth stays 0
    char name[qor::smdu::kTextSize];         // internal, never returned
    char addressInfo[qor::smdu::kTextSize];  // "QORSMBUS::%d::%d::%d::%d"
};

// Process-wide state, set at load (KlnPXIeSMDu) and refreshed by GetSystemModuleCount.
extern CardInfo card_Info[qor::smdu::kMaxModules];
extern int32_t g_nModuleCount;
extern int g_nModelNumber;
// The log object; made on first use, as the entry point may run before static initialisers.
MyLogger& g_smLogger();

// Log lines carry the unit's name; each source file defines SMDU_UNIT before using this.
#define SMLOG(level, ...) g_smLogger().log(level, SMDU_UNIT, __LINE__, __VA_ARGS__)

int32_t ErrorMapping(DWORD error);
int32_t GetSystemModuleCount(const char* model, int32_t* count);
int32_t QueryHostLocation(int32_t* count);
int32_t _ReadPxiEpromViaSMBus(int index, uint8_t* eeprom);
int32_t _ReadLinkTable(int index, SMBHOST_LINK_TABLE* table);
int32_t Klr_SMBusOperation(int index, int32_t protocol, int32_t address, int32_t command, int32_t pec,
                           int32_t wrBufCount, const uint8_t* wrBuf, int32_t* rdBufCount, uint8_t* rdBuf);
int32_t Klr_GetVersionOfKernelDriver(int* major, int* minor, int* build);
// The I/O base reply (GET_IO_BASE); false when the device control fails.
bool QueryIoBase(HANDLE device, uint32_t* reply);
