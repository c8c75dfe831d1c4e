// The PXI Express trigger table: the binary block the trigger state driver keeps for the whole
// machine and every process of the PXI Express trigger manager reads and stores. Byte-packed and
// little-endian on both sides (a 32-bit DLL talks to a 64-bit driver), so every size and offset is
// checked here at compile time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TRIGMGR_MAX_CHASSIS 10
#define TRIGMGR_MAX_CLIENTS 30
#define TRIGMGR_SEGMENTS 3
#define TRIGMGR_LINES 8
#define TRIGMGR_TEXT 40

#define IOCTL_TRIGMGR_READ_INFO 0x220004u      // CTL_CODE(0x22, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TRIGMGR_WRITE_CHASSIS 0x220008u  // CTL_CODE(0x22, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)

#pragma pack(push, 1)

typedef struct TrigClientInfo {
    char szClientLabel[TRIGMGR_TEXT];
    int32_t nSession;  // 0 marks a free slot
    uint8_t ucLineStatus[TRIGMGR_SEGMENTS][TRIGMGR_LINES];
    uint8_t ucDisconnect;  // 1 after CloseChassis
} TrigClientInfo;

typedef struct TrigChassisInfo {
    uint8_t ucClientSize;
    uint8_t ucModelFlag;  // 1 KQV20A, 0 KQV11A
    int32_t nChassisId;   // 0 in a free record
    uint8_t reserved[240];
    char szVendor[TRIGMGR_TEXT];
    char szModel[TRIGMGR_TEXT];
    char szChassisId[TRIGMGR_TEXT];
    char szSerialNumber[TRIGMGR_TEXT];
    char szContVendor[TRIGMGR_TEXT];
    char szContModel[TRIGMGR_TEXT];
    char szInstName[TRIGMGR_TEXT];
    char szAddress[TRIGMGR_TEXT];
    uint8_t uBD0;  // direction byte of bridge 0 (segments 1 and 2)
    uint8_t uBD1;  // direction byte of bridge 1 (segments 2 and 3)
    uint8_t uBE0;  // enable byte of bridge 0
    uint8_t uBE1;  // enable byte of bridge 1
    uint8_t ucLineStatus[TRIGMGR_SEGMENTS][TRIGMGR_LINES];
    TrigClientInfo clients[TRIGMGR_MAX_CLIENTS];
} TrigChassisInfo;

typedef struct TrigMgrInfo {
    int32_t nTotalClient;
    int32_t gs_vtChassiSize;
    int32_t nWriteIndex;  // the record the next store writes; the driver reads only this word
    TrigChassisInfo chassis[TRIGMGR_MAX_CHASSIS];
} TrigMgrInfo;

#pragma pack(pop)

#define TRIGMGR_HEADER_SIZE 12u
#define TRIGMGR_RECORD_SIZE 2664u
#define TRIGMGR_TABLE_SIZE 26652u

#ifdef __cplusplus
#define TRIGMGR_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TRIGMGR_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

TRIGMGR_ASSERT(sizeof(TrigClientInfo) == 69, "client slot is 69 bytes");
TRIGMGR_ASSERT(offsetof(TrigClientInfo, nSession) == 40, "nSession at 40");
TRIGMGR_ASSERT(offsetof(TrigClientInfo, ucLineStatus) == 44, "client line states at 44");
TRIGMGR_ASSERT(offsetof(TrigClientInfo, ucDisconnect) == 68, "ucDisconnect at 68");
TRIGMGR_ASSERT(sizeof(TrigChassisInfo) == TRIGMGR_RECORD_SIZE, "chassis record is 2664 bytes");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, nChassisId) == 2, "nChassisId at 2");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, szVendor) == 246, "szVendor at 246");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, szModel) == 286, "szModel at 286");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, szChassisId) == 326, "szChassisId at 326");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, szSerialNumber) == 366, "szSerialNumber at 366");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, szContVendor) == 406, "szContVendor at 406");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, szContModel) == 446, "szContModel at 446");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, szInstName) == 486, "szInstName at 486");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, szAddress) == 526, "szAddress at 526");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, uBD0) == 566, "uBD0 at 566");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, uBE1) == 569, "uBE1 at 569");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, ucLineStatus) == 570, "line states at 570");
TRIGMGR_ASSERT(offsetof(TrigChassisInfo, clients) == 594, "clients at 594");
TRIGMGR_ASSERT(offsetof(TrigMgrInfo, nWriteIndex) == 8, "nWriteIndex at 8");
TRIGMGR_ASSERT(offsetof(TrigMgrInfo, chassis) == TRIGMGR_HEADER_SIZE, "records after the header");
TRIGMGR_ASSERT(sizeof(TrigMgrInfo) == TRIGMGR_TABLE_SIZE, "table is 26652 bytes");
