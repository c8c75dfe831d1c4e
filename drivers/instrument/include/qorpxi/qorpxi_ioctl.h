// The instrument driver's outside face: channel names, interface classes, the I/O controls and
// their little-endian buffer layouts, shared by the driver and its user-mode clients (the
// peripheral enumeration DLL, the VISA plug-in). A 32-bit client talks to the 64-bit driver, so
// every size is checked here at compile time.
#pragma once

#include <stdint.h>

// Per PCI bus number n: "\\?\qor-pxi-message<n>" and so on from user mode.
#define QORPXI_USER_PATH_MESSAGE "\\\\?\\qor-pxi-message%d"
#define QORPXI_USER_PATH_EVENT "\\\\?\\qor-pxi-event%d"
#define QORPXI_USER_PATH_STREAM "\\\\?\\qor-pxi-stream%d"
#define QORPXI_USER_PATH_REGISTERS "\\\\?\\qor-pxi-registers%d"

// The maker's PCI vendor ID, which every instrument carries (VI_ATTR_MANF_ID of the VISA plug-in).
#define QORPXI_VENDOR_ID 0x1B5Au

// Interface classes, one per channel, as GUID initializers ("const GUID g = QORPXI_CLASS_...;").
// SetupAPI names them {5C71E2A4-93D0-4B6F-8E21-07A9C4D3B158}, {A3E86F10-2C4B-47D9-9B05-61F2D8C7E094},
// {E1049B7C-5F38-4A62-A7D3-C28B05916E4F} and {2B8D4C61-E7A5-4093-B64F-9D13A0F7C825}.
#define QORPXI_CLASS_MESSAGE                                                           \
    {                                                                                  \
        0x5C71E2A4, 0x93D0, 0x4B6F, { 0x8E, 0x21, 0x07, 0xA9, 0xC4, 0xD3, 0xB1, 0x58 } \
    }
#define QORPXI_CLASS_EVENT                                                             \
    {                                                                                  \
        0xA3E86F10, 0x2C4B, 0x47D9, { 0x9B, 0x05, 0x61, 0xF2, 0xD8, 0xC7, 0xE0, 0x94 } \
    }
#define QORPXI_CLASS_STREAM                                                            \
    {                                                                                  \
        0xE1049B7C, 0x5F38, 0x4A62, { 0xA7, 0xD3, 0xC2, 0x8B, 0x05, 0x91, 0x6E, 0x4F } \
    }
#define QORPXI_CLASS_REGISTERS                                                         \
    {                                                                                  \
        0x2B8D4C61, 0xE7A5, 0x4093, { 0xB6, 0x4F, 0x9D, 0x13, 0xA0, 0xF7, 0xC8, 0x25 } \
    }

// CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + n, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_QORPXI_GET_MESSAGE_SIZE 0x222000u   // out 4
#define IOCTL_QORPXI_GET_BUS_INFO 0x222004u       // out 16
#define IOCTL_QORPXI_GET_REGISTER_INFO 0x222008u  // out 16
#define IOCTL_QORPXI_READ_REGISTER 0x22200Cu      // in 8, out 8
#define IOCTL_QORPXI_WRITE_REGISTER 0x222010u     // in 8, out any
#define IOCTL_QORPXI_MAP_BAR 0x222014u            // out 16 (64-bit caller) or 8 (32-bit caller)
#define IOCTL_QORPXI_UNMAP_BAR 0x222018u          // in 8 (64-bit caller) or 4 (32-bit caller)

#pragma pack(push, 1)

typedef struct QORPXI_BUS_INFO {
    uint32_t bus;    // PCI bus number
    uint32_t slot;   // PXI slot
    uint32_t one_a;  // always 1
    uint32_t one_b;  // always 1
} QORPXI_BUS_INFO;

typedef struct QORPXI_REGISTER_INFO {
    uint8_t present;       // 1 with a registers window
    uint8_t unwritten[3];  // left as the caller had them
    uint32_t length;       // window bytes, 0 without one
    uint64_t physical;     // window start, 0 without one
} QORPXI_REGISTER_INFO;

typedef struct QORPXI_REGISTER_ACCESS {
    uint32_t offset;  // byte offset into the window; the register is offset / 4
    uint32_t value;
} QORPXI_REGISTER_ACCESS;

typedef struct QORPXI_MAPPING64 {
    uint64_t address;
    uint32_t length;
    uint8_t unwritten[4];
} QORPXI_MAPPING64;

typedef struct QORPXI_MAPPING32 {
    uint32_t address;
    uint32_t length;
} QORPXI_MAPPING32;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(QORPXI_BUS_INFO) == 16, "bus information is 16 bytes");
static_assert(sizeof(QORPXI_REGISTER_INFO) == 16, "register information is 16 bytes");
static_assert(sizeof(QORPXI_REGISTER_ACCESS) == 8, "register access is 8 bytes");
static_assert(sizeof(QORPXI_MAPPING64) == 16, "a 64-bit caller's mapping is 16 bytes");
static_assert(sizeof(QORPXI_MAPPING32) == 8, "a 32-bit caller's mapping is 8 bytes");
#endif
