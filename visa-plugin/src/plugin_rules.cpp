/*
 * Decides, without touching the driver, what the plug-in's entry points answer: it packs and
 * matches device identifiers, validates map and block requests against the registers window, and
 * fills in attribute values. The checks run in a fixed order, so a request with several faults
 * gets the code of the first one.
 */
#include "plugin_rules.h"

#include <string.h>

namespace qor::visa_plugin {
namespace {

// Flag bits the plug-in refuses in a block transfer: 0, 1 and 8 to 15.
constexpr uint32_t kRefusedFlags = 0x0000FF03u;

// The caller's pointer is untyped and may be unaligned, so the number is copied bytewise.
void put16(void* value, uint16_t v) { memcpy(value, &v, sizeof v); }

// strncpy zero-fills the rest, so all 256 bytes are written even for a short text and the caller's
// buffer must really be that large.
void put_text(void* value, const char* text) {
    strncpy(static_cast<char*>(value), text, kTextBuffer - 1);
    static_cast<char*>(value)[kTextBuffer - 1] = '\0';
}

}  // namespace

// Each part is widened before its shift; bus 3 in part 1 gives 0x0000000300000000.
uint64_t identifier(const DeviceRecord& r) {
    return uint64_t(r.part[0]) << 48 | uint64_t(r.part[1]) << 32 | uint64_t(r.part[2]) << 16 | r.part[3];
}

// The arguments stay 32-bit in the comparison, so a value above 0xFFFF matches nothing rather than
// being cut down to a match.
bool matches(const DeviceRecord& r, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3) {
    return r.part[0] == p0 && r.part[1] == p1 && r.part[2] == p2 && r.part[3] == p3;
}

ViStatus check_map(uint32_t space, const Window& w, uint64_t offset, uint64_t size, bool mapped) {
    if (space != kRegistersSpace || !w.present) return VI_ERROR_INV_SPACE;
    // Must precede the size check: with offset at most length, length - offset cannot wrap. An
    // offset equal to length passes, but then only with size 0.
    if (offset % 4 != 0 || offset > w.length) return VI_ERROR_INV_OFFSET;
    if (size % 4 != 0 || size > w.length - offset) return VI_ERROR_INV_SIZE;
    if (mapped) return VI_ERROR_WINDOW_MAPPED;
    return VI_SUCCESS;
}

ViStatus check_block(uint32_t flags, uint32_t space, const Window& w, uint64_t offset, uint32_t width,
                     uint16_t increment, uint64_t count) {
    if (flags & kRefusedFlags) return VI_ERROR_INV_PARAMETER;
    if (space != kRegistersSpace || !w.present) return VI_ERROR_INV_SPACE;
    // Widths 1, 2 and 8 are valid but unsupported; any other gets the invalid-width code.
    if (width != 4) return width == 1 || width == 2 || width == 8 ? VI_ERROR_NSUP_WIDTH : VI_ERROR_INV_WIDTH;
    if (offset > w.length) return VI_ERROR_INV_OFFSET;
    if (offset % 4 != 0) return VI_ERROR_NSUP_ALIGN_OFFSET;
    // offset + 4 * count > length, asked so that no large count can wrap it into range.
    if (increment != 0 && count > (w.length - offset) / 4) return VI_ERROR_INV_LENGTH;
    return VI_SUCCESS;
}

ViStatus device_attribute(const DeviceRecord& r, uint32_t attribute, uint16_t vendor_id, void* value) {
    switch (attribute) {
    case VI_ATTR_DMA_ALLOW_EN:
    case VI_ATTR_PXI_ALLOW_WRITE_COMBINE: put16(value, 0); return VI_SUCCESS;
    case VI_ATTR_MANF_ID: put16(value, vendor_id); return VI_SUCCESS;
    case VI_ATTR_MODEL_CODE: put16(value, 1); return VI_SUCCESS;
    case VI_ATTR_SLOT: put16(value, r.slot); return VI_SUCCESS;
    case VI_ATTR_MANF_NAME: put_text(value, kMakerName); return VI_SUCCESS;
    case VI_ATTR_MODEL_NAME: put_text(value, kModelName); return VI_SUCCESS;
    default: return VI_ERROR_NSUP_ATTR;
    }
}

}  // namespace qor::visa_plugin
