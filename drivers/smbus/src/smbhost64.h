// smbhost64: the legacy WDM driver of the chipset's SMBus host. Its device extension and the
// driver's name record.
#pragma once

#include <ntddk.h>

#include "platform_info.h"

// What the driver keeps about its names from load to unload (one per driver).
typedef struct SMBHOST_NAMES {
    PDRIVER_OBJECT driver;
    UNICODE_STRING registryPath;  // our own copy
    UNICODE_STRING linkName;      // "\DosDevices\" + base name; the instance number is added per device
    BOOLEAN found;                // set once the hardware was found and the device made
} SMBHOST_NAMES;

// The device extension, zeroed at creation.
typedef struct SMBHOST_DEVICE_CONTEXT {
    PDEVICE_OBJECT device;  // back pointer to the device object
    SMBHOST_NAMES* names;   // the driver's name record
    ULONG markerSlot;       // PCI slot of the chipset marker: device in bits 0-4, function in 5-7
    ULONG ioBase;           // SMBus host registers, translated for the processor
    ULONG gpioBase;         // chipset GPIO block; 0 when unknown (no GPIO 17 then)
    USHORT markerBus;       // PCI bus of the marker
    USHORT instance;        // number in the device and link names (0)
    UCHAR open;             // 1 while at least one handle is open
    ULONG chipsetKind;      // 0x3800 or 0x3900
    UCHAR capabilities;     // bit 1: the 32-byte block buffer may be used (never set)
    smbhost::LinkRecord links[smbhost::kLinkRecords];  // 0: switch upstream port, 1..15 downstream
    uint32_t linkCount;                                // downstream records (the engine's count type)
    USHORT hostLocation[3];                            // PCI bus, device, function of the SMBus host
    UCHAR eepromCached;                                // 1 once eeprom holds the whole image
    UCHAR eeprom[SMBHOST_EEPROM_SIZE];
    USHORT openCount;    // opens beyond the first
    ULONG pollInterval;  // microseconds between status reads, from "PollInterval" at load
} SMBHOST_DEVICE_CONTEXT;

// The load-time search, from non-paged pool for the length of DriverEntry.
typedef struct SMBHOST_SEARCH_STATE {
    PDRIVER_OBJECT driver;
    PUNICODE_STRING registryPath;
    SMBHOST_NAMES* names;
    smbhost::HostLocation host;  // marker, chipset kind, I/O and GPIO base, host location
    USHORT instance;
    NTSTATUS loadStatus;  // STATUS_NO_SUCH_DEVICE until the device exists
} SMBHOST_SEARCH_STATE;
