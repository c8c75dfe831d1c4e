// The plug-in's answers that need no driver: device identifiers, the checks of mapping and block
// transfers in their order, and the device attributes. Platform-free, so tests link it directly.
#pragma once

#include <stdint.h>

#include "qorvisa/visatype.h"

namespace qor::visa_plugin {

// The only address space with something in it: the registers window (BAR4).
constexpr uint32_t kRegistersSpace = 4;
// Reported as an invalid space rather than an empty one.
constexpr uint32_t kInvalidSpace = 6;
constexpr const char* kMakerName = "QOR Instruments Corporation";
constexpr const char* kModelName = "Korvamid";
// Text attributes are written into the caller's 256-byte buffer.
constexpr uint32_t kTextBuffer = 256;

// One discovered instrument, as discovery records it.
struct DeviceRecord {
    uint16_t part[4] = {0, 0, 0, 0};  // identifier: 0, PCI bus (low 16 bits), 0, 0
    uint16_t interface_index = 0;     // position of its registers interface in the enumeration
    uint16_t slot = 0;                // PXI slot (low 16 bits)
};

// The registers window as the driver's register information reports it.
struct Window {
    bool present = false;
    uint32_t length = 0;
    uint64_t physical = 0;
};

// Identifier part 0 in the most significant 16 bits.
uint64_t identifier(const DeviceRecord& record);
bool matches(const DeviceRecord& record, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3);

// PpiMapMemory's checks after the session lookup, in order.
ViStatus check_map(uint32_t space, const Window& window, uint64_t offset, uint64_t size, bool mapped);

// PpiBlockRead's and PpiBlockWrite's checks after the session lookup, in order; nothing wraps.
ViStatus check_block(uint32_t flags, uint32_t space, const Window& window, uint64_t offset, uint32_t width,
                     uint16_t increment, uint64_t count);

// Writes the attribute's value (16-bit numbers, 256-byte texts); nothing for an unsupported one.
ViStatus device_attribute(const DeviceRecord& record, uint32_t attribute, uint16_t vendor_id, void* value);

}  // namespace qor::visa_plugin
