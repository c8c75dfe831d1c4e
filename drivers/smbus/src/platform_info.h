// What the SMBus host driver finds out about its platform, platform-free: the SMBus host behind
// the chipset marker, the PCI Express link table of the controller's switch, the list of hosts
// behind a marker, and the SMBIOS identification strings. Configuration space is reached only
// through `PciConfig`, so the scans run against the HAL in the driver and a model in tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qorpxi/smbhost_ioctl.h"

namespace smbhost {

// Configuration reads as the HAL answers them: bytes copied, 0 when the bus does not exist, 2
// (vendor 0xFFFF) for an empty slot. slot: device in bits 0-4, function in bits 5-7.
class PciConfig {
public:
    virtual uint32_t read(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length) = 0;

protected:
    ~PciConfig() = default;
};

constexpr uint32_t slot_of(uint32_t device, uint32_t function) { return (device & 0x1F) | (function & 7) << 5; }

// ---- The host search at load ----

constexpr uint32_t kChipset3800 = 0x3800;  // marker Intel 0x25A1
constexpr uint32_t kChipset3900 = 0x3900;  // marker Intel 0x2448

struct HostLocation {  // plain data: it lives in the zeroed search state
    uint32_t chipset_kind;
    uint32_t io_base;    // untranslated, as configuration space holds it
    uint32_t gpio_base;  // two low bits cleared; 0 on the 0x3800 path
    uint16_t marker_bus;
    uint32_t marker_slot;
    uint16_t host_bus, host_device, host_function;
};

// The first SMBus-class function at or after a chipset marker, in scan order. False: none.
bool find_host(PciConfig& pci, HostLocation* out);

// ---- The PCI Express link table of the 0x111D:0x806E switch ----

struct LinkRecord {
    uint16_t bus, device, function, secondary, subordinate, max_width, width;
};
constexpr unsigned kLinkRecords = 16;  // record 0 the upstream port, 1..15 downstream ports

// Rebuilds the records and the count of downstream records; true when a switch with at least one
// downstream port was found. Records are not cleared first: a failed build may leave the upstream
// record and a count of 0.
bool build_link_table(PciConfig& pci, LinkRecord records[kLinkRecords], uint32_t* count);

// The device-control reply for the records: count and entries 0..count-1; the rest untouched.
void fill_link_reply(const LinkRecord records[kLinkRecords], uint32_t count, SMBHOST_LINK_TABLE* reply);

// ---- The hosts behind a chipset marker ----

// Lists the first SMBus function after each marker (Intel 0x2448 when marker_2448, else 0x25A1),
// at most 16; returns how many. Only bus, device and function of an entry are written.
uint32_t list_hosts(PciConfig& pci, bool marker_2448, SMBHOST_CONTROLLER_ENTRY entries[SMBHOST_TABLE_ENTRIES]);

// ---- SMBIOS identification strings ----

struct PlatformTexts {
    char product[128];
    char serial[128];
    char baseboard_version[128];
    char manufacturer[256];
};

// Fills the texts from a WMI all-data block of MSSmBios_RawSMBiosTables (`size` bytes). A missing
// structure or string gives an empty text. False, texts untouched, when the block is malformed.
bool parse_smbios_block(const uint8_t* block, size_t size, PlatformTexts* out);

// The device-control reply for the texts: four lengths with terminators, then the texts.
void fill_strings_reply(const PlatformTexts& texts, SMBHOST_PLATFORM_STRINGS* reply);

}  // namespace smbhost
