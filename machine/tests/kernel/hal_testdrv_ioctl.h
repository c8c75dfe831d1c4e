// Control codes of the HAL test driver, shared by the driver and its tests.
#pragma once

#include <stdint.h>

#include "winioctl.h"

#define HALTEST_IOCTL(fn) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (fn), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_HALTEST_PORT_READ HALTEST_IOCTL(0)    // HalPortRequest in, uint32_t out
#define IOCTL_HALTEST_PORT_WRITE HALTEST_IOCTL(1)   // HalPortRequest in
#define IOCTL_HALTEST_PCI_READ HALTEST_IOCTL(2)     // HalPciRequest in, HalPciReply out
#define IOCTL_HALTEST_EEPROM_WORD HALTEST_IOCTL(3)  // HalSmbusRequest in, HalSmbusReply out
#define IOCTL_HALTEST_SMBIOS HALTEST_IOCTL(4)       // the SMBIOS block's data out

#pragma pack(push, 1)
struct HalPortRequest {
    uint32_t port;
    uint32_t width;
    uint32_t value;
};
struct HalPciRequest {
    uint32_t bus;
    uint32_t slot;  // PCI_SLOT_NUMBER
    uint32_t offset;
    uint32_t length;
};
struct HalPciReply {
    uint32_t returned;  // what HalGetBusDataByOffset answered
    uint8_t data[256];
};
struct HalSmbusRequest {
    uint8_t address;  // 7-bit
    uint8_t command;
};
struct HalSmbusReply {
    uint32_t io_base;
    uint16_t word;
    uint8_t status;  // host status after the transaction
    uint8_t reserved;
};
#pragma pack(pop)
