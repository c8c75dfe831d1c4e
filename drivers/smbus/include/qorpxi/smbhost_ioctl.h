// The SMBus host driver's outside face: device names and the buffered device controls, shared by
// the driver and its one client, the controller system module driver. Input and output share one
// block, byte-packed and little-endian (a 32-bit DLL talks to the 64-bit driver), so every size and
// offset is checked here at compile time.
#pragma once

#include <stddef.h>
#include <stdint.h>

// UTF-16 like the kernel's WCHAR on every host (L"" is 32-bit on some); the driver casts to PCWSTR.
#define SMBHOST_DEVICE_BASE_NAME u"klnsmbusK"  // \Device\klnsmbusK0
#define SMBHOST_LINK_BASE_NAME u"klnsmbusW"    // \DosDevices\klnsmbusW0
#define SMBHOST_USER_PATH_FORMAT "\\\\.\\klnsmbusW%d"

// CTL_CODE(0x22, function, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SMBHOST_GET_IO_BASE 0x223408u           // 0xD02
#define IOCTL_SMBHOST_GET_PLATFORM_STRINGS 0x223444u  // 0xD11
#define IOCTL_SMBHOST_READ_EEPROM 0x223448u           // 0xD12
#define IOCTL_SMBHOST_TRANSFER 0x22344Cu              // 0xD13
#define IOCTL_SMBHOST_GET_LINKS 0x223450u             // 0xD14
#define IOCTL_SMBHOST_GET_CONTROLLERS 0x223454u       // 0xD15
#define IOCTL_SMBHOST_GET_IO_BASE_ALT 0x223458u       // 0xD16

#define SMBHOST_IO_BASE_KIND_BIT 0x1u  // in the I/O base reply: set for the 0x3900 chipset kind
#define SMBHOST_EEPROM_SIZE 256u
#define SMBHOST_BLOCK_MAX 32u
#define SMBHOST_TABLE_ENTRIES 16u
#define SMBHOST_SELECT_LOCATION 0x100u  // GET_CONTROLLERS selector bit: location mode

// SMBus protocols, the PXI system module interface's numbering.
enum SmbhostProtocol : uint32_t {
    SMBHOST_QUICK_COMMAND = 0,
    SMBHOST_SEND_BYTE = 1,
    SMBHOST_RECEIVE_BYTE = 2,
    SMBHOST_WRITE_BYTE = 3,
    SMBHOST_READ_BYTE = 4,
    SMBHOST_WRITE_WORD = 5,
    SMBHOST_READ_WORD = 6,
    SMBHOST_PROCESS_CALL = 7,
    SMBHOST_BLOCK_WRITE = 8,
    SMBHOST_BLOCK_READ = 9,
};

#pragma pack(push, 1)

typedef struct SMBHOST_PLATFORM_STRINGS {
    uint32_t productNameLength;  // every length counts the terminator
    uint32_t serialNumberLength;
    uint32_t baseboardVersionLength;
    uint32_t manufacturerLength;
    uint8_t notWritten[8];
    char productName[128];       // SMBIOS type 1
    char serialNumber[128];      // type 1
    char baseboardVersion[128];  // type 2
    char manufacturer[256];      // type 1
} SMBHOST_PLATFORM_STRINGS;

typedef struct SMBHOST_REQUEST {
    uint32_t protocol;  // SmbhostProtocol
    uint32_t address;   // 8-bit form; the driver sets bit 0 for read phases
    uint32_t command;   // low 8 bits used
    uint32_t pec;       // 1 = packet error checking on
    uint32_t count;     // in: bytes to write (block write); out: bytes read
    uint8_t data[256];
} SMBHOST_REQUEST;

typedef struct SMBHOST_LINK_ENTRY {  // one downstream port of the controller's switch
    uint16_t secondaryBus;
    uint16_t subordinateBus;
    uint16_t maxLinkWidth;
    uint16_t negotiatedLinkWidth;
} SMBHOST_LINK_ENTRY;

typedef struct SMBHOST_LINK_TABLE {
    SMBHOST_LINK_ENTRY entries[SMBHOST_TABLE_ENTRIES];
    uint32_t count;
} SMBHOST_LINK_TABLE;

typedef struct SMBHOST_CONTROLLER_ENTRY {
    uint16_t bus;
    uint16_t device;
    uint16_t function;
    uint16_t untouched;  // returned as it came in
} SMBHOST_CONTROLLER_ENTRY;

typedef struct SMBHOST_CONTROLLER_TABLE {
    SMBHOST_CONTROLLER_ENTRY entries[SMBHOST_TABLE_ENTRIES];
    uint32_t selectorOrCount;  // in: selector; out: count (list mode) or found flag (location mode)
} SMBHOST_CONTROLLER_TABLE;

#pragma pack(pop)

#define SMBHOST_PLATFORM_STRINGS_SIZE 664u
#define SMBHOST_REQUEST_SIZE 276u
#define SMBHOST_LINK_TABLE_SIZE 132u
#define SMBHOST_CONTROLLER_TABLE_SIZE 132u

#ifdef __cplusplus
static_assert(sizeof(SMBHOST_PLATFORM_STRINGS) == SMBHOST_PLATFORM_STRINGS_SIZE, "platform strings");
static_assert(offsetof(SMBHOST_PLATFORM_STRINGS, productName) == 24, "product name");
static_assert(offsetof(SMBHOST_PLATFORM_STRINGS, serialNumber) == 152, "serial number");
static_assert(offsetof(SMBHOST_PLATFORM_STRINGS, baseboardVersion) == 280, "baseboard version");
static_assert(offsetof(SMBHOST_PLATFORM_STRINGS, manufacturer) == 408, "manufacturer");
static_assert(sizeof(SMBHOST_REQUEST) == SMBHOST_REQUEST_SIZE, "request");
static_assert(offsetof(SMBHOST_REQUEST, count) == 16 && offsetof(SMBHOST_REQUEST, data) == 20, "request");
static_assert(sizeof(SMBHOST_LINK_TABLE) == SMBHOST_LINK_TABLE_SIZE, "link table");
static_assert(offsetof(SMBHOST_LINK_TABLE, count) == 128, "link count");
static_assert(sizeof(SMBHOST_CONTROLLER_TABLE) == SMBHOST_CONTROLLER_TABLE_SIZE, "controller table");
static_assert(offsetof(SMBHOST_CONTROLLER_TABLE, selectorOrCount) == 128, "selector");
#endif
