/*
 * Scans PCI configuration space through the PciConfig passed in and decodes SMBIOS data.
 * find_host, build_link_table and list_hosts each hand a visitor to scan_all, which walks bus,
 * device and function in ascending order; that order matters, because a host counts only once a
 * marker has gone by. The SMBIOS path is separate: parse_smbios_block checks the block's bounds,
 * finds structures by type and copies their strings. The two fill functions turn stored results
 * into device-control replies.
 */
#include "platform_info.h"

#include <string.h>

namespace smbhost {
namespace {

constexpr uint16_t kIntel = 0x8086;
constexpr uint16_t kMarker3800 = 0x25A1, kMarker3900 = 0x2448;
constexpr uint16_t kSwitchVendor = 0x111D, kSwitchDevice = 0x806E;
constexpr unsigned kHeaderBytes = 64;
// Aligned capabilities can start at (256 - 64) / 4 = 48 places, so a longer walk must be a loop in
// the list.
constexpr unsigned kCapabilitySteps = 48;
constexpr uint8_t kPcieCapability = 0x10;
constexpr unsigned kDownstreamMax = kLinkRecords - 1;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t vendor_of(const uint8_t* h) { return le16(h); }
uint16_t device_of(const uint8_t* h) { return le16(h + 2); }
bool is_class(const uint8_t* h, uint8_t base, uint8_t sub) { return h[0x0B] == base && h[0x0A] == sub; }
bool is_smbus(const uint8_t* h) { return is_class(h, 0x0C, 0x05); }
bool is_switch(const uint8_t* h) {
    return vendor_of(h) == kSwitchVendor && device_of(h) == kSwitchDevice && is_class(h, 0x06, 0x04);
}

uint32_t config32(PciConfig& pci, uint32_t bus, uint32_t slot, uint32_t offset) {
    uint8_t v[4] = {};
    return pci.read(bus, slot, v, offset, 4) == 4 ? le32(v) : 0;
}
uint16_t config16(PciConfig& pci, uint32_t bus, uint32_t slot, uint32_t offset) {
    uint8_t v[2] = {};
    return pci.read(bus, slot, v, offset, 2) == 2 ? le16(v) : 0;
}
uint8_t config8(PciConfig& pci, uint32_t bus, uint32_t slot, uint32_t offset) {
    uint8_t v = 0;
    return pci.read(bus, slot, &v, offset, 1) == 1 ? v : 0;
}

// The first 64 header bytes of a function; 0 bytes: no such bus. An empty slot reads vendor 0xFFFF.
uint32_t read_header(PciConfig& pci, uint32_t bus, uint32_t device, uint32_t function, uint8_t h[kHeaderBytes]) {
    // Prefilled so that bytes the read does not deliver look like absent hardware: an empty slot
    // copies just 2 bytes, and the class bytes then match nothing.
    memset(h, 0xFF, kHeaderBytes);
    return pci.read(bus, slot_of(device, function), h, 0, kHeaderBytes);
}

enum class Next { function, device, stop };

// Every function of every bus in scan order, with its header. A read without data ends the bus;
// an empty slot goes on with the next function.
template <class Visit>
void scan_all(PciConfig& pci, Visit visit) {
    uint8_t h[kHeaderBytes];
    for (uint32_t bus = 0; bus < 256; ++bus) {
        bool bus_ended = false;
        for (uint32_t dev = 0; dev < 32 && !bus_ended; ++dev) {
            for (uint32_t fn = 0; fn < 8; ++fn) {
                if (read_header(pci, bus, dev, fn, h) == 0) {
                    // The break leaves the function loop alone; the flag also ends the device
                    // loop.
                    bus_ended = true;
                    break;
                }
                if (vendor_of(h) == 0xFFFF) continue;
                Next next = visit(bus, dev, fn, h);
                if (next == Next::stop) return;
                if (next == Next::device) break;
            }
        }
    }
}

// Offset of the PCI Express capability, 0 when there is none or the list is broken.
uint8_t pcie_capability(PciConfig& pci, uint32_t bus, uint32_t slot, const uint8_t* h) {
    if (!(le16(h + 0x06) & 0x10)) return 0;  // no capabilities list
    uint8_t at = h[0x34];
    for (unsigned step = 0; step < kCapabilitySteps; ++step) {
        // The chain's final 0 stops here too; a pointer below 0x40 would lead back into the
        // standard header.
        if (at < 0x40) return 0;
        at &= 0xFC;
        uint8_t id = config8(pci, bus, slot, at);
        if (id == 0xFF) return 0;
        if (id == kPcieCapability) return at;
        at = config8(pci, bus, slot, at + 1u);
    }
    return 0;
}

// The low byte of the PCI Express capabilities register of a recognised switch port; 0 otherwise.
uint8_t switch_port_type(PciConfig& pci, uint32_t bus, uint32_t slot, const uint8_t* h) {
    if (!is_switch(h)) return 0;
    uint8_t cap = pcie_capability(pci, bus, slot, h);
    return cap ? config8(pci, bus, slot, cap + 2u) : 0;
}
// Bits 4-7 hold the port type, 5 for upstream and 6 for downstream, and bits 0-3 the version. A
// byte of 0x52 passes here (0x52 & 0x50 = 0x50) but fails is_downstream (0x52 & 0x60 = 0x40); 0x62
// does the reverse.
bool is_upstream(uint8_t type) { return (type & 0x50) == 0x50; }
bool is_downstream(uint8_t type) { return (type & 0x60) == 0x60; }

// Link widths sit at fixed offsets: this switch's capability starts at 0x40.
void link_widths(PciConfig& pci, uint32_t bus, uint32_t slot, LinkRecord* r) {
    // Link Capabilities is at 0x40 + 0x0C and Link Status at 0x40 + 0x12, both with the width in
    // bits 4-9: a low word of 0x0081 gives 8 lanes. A failed read gives width 0.
    r->max_width = uint16_t((config16(pci, bus, slot, 0x4C) >> 4) & 0x3F);
    r->width = uint16_t((config16(pci, bus, slot, 0x52) >> 4) & 0x3F);
}

// The downstream ports on the upstream port's secondary bus; true when it found one.
bool scan_downstream(PciConfig& pci, uint32_t bus, LinkRecord records[kLinkRecords], uint32_t* count) {
    uint8_t h[kHeaderBytes];
    for (uint32_t dev = 0; dev < 32; ++dev) {
        for (uint32_t fn = 0; fn < 8; ++fn) {
            if (read_header(pci, bus, dev, fn, h) == 0) return *count > 0;
            // Unlike scan_all, an empty function here ends the device, so functions behind a gap
            // are not looked at.
            if (vendor_of(h) == 0xFFFF) break;
            uint32_t slot = slot_of(dev, fn);
            if (!is_downstream(switch_port_type(pci, bus, slot, h)) || *count >= kDownstreamMax) continue;
            // The count goes up before it is used as an index: the first port lands in records[1],
            // and with the count held at 15 the last is records[15].
            LinkRecord& r = records[++*count];
            r.bus = uint16_t(bus);
            r.device = uint16_t(dev);
            r.function = uint16_t(fn);
            r.secondary = h[0x19];
            r.subordinate = h[0x1A];
            link_widths(pci, bus, slot, &r);
        }
    }
    return *count > 0;
}

}  // namespace

bool find_host(PciConfig& pci, HostLocation* out) {
    bool marker_seen = false, found = false;
    scan_all(pci, [&](uint32_t bus, uint32_t dev, uint32_t fn, const uint8_t* h) {
        uint32_t slot = slot_of(dev, fn);
        // A later marker overwrites the marker fields, so the result belongs to the last marker
        // before the host. When the search fails, *out may still hold marker data.
        if (vendor_of(h) == kIntel && (device_of(h) == kMarker3800 || device_of(h) == kMarker3900)) {
            if (device_of(h) == kMarker3800) {
                out->chipset_kind = kChipset3800;
                out->io_base = config32(pci, bus, slot, 0x58);
                out->gpio_base = 0;
            } else {
                // The ICH's SMBus function (31.3, SMB_BASE) and LPC bridge (31.0, GPIO_BASE).
                out->chipset_kind = kChipset3900;
                // Both registers are read at fixed places on bus 0, wherever the marker was found.
                // Clearing the low bits drops the I/O space flag: 0x1101 becomes 0x1100.
                out->io_base = config32(pci, 0, slot_of(31, 3), 0x20) & ~3u;
                out->gpio_base = config32(pci, 0, slot_of(31, 0), 0x48) & ~3u;
            }
            out->marker_bus = uint16_t(bus);
            out->marker_slot = slot;
            marker_seen = true;
        }
        if (marker_seen && is_smbus(h)) {
            out->host_bus = uint16_t(bus);
            out->host_device = uint16_t(dev);
            out->host_function = uint16_t(fn);
            found = true;
            return Next::stop;
        }
        return Next::function;
    });
    return found;
}

bool build_link_table(PciConfig& pci, LinkRecord records[kLinkRecords], uint32_t* count) {
    bool found = false;
    scan_all(pci, [&](uint32_t bus, uint32_t dev, uint32_t fn, const uint8_t* h) {
        uint32_t slot = slot_of(dev, fn);
        if (!is_upstream(switch_port_type(pci, bus, slot, h))) return Next::function;
        LinkRecord& up = records[0];  // its secondary and subordinate numbers stay unset
        up.bus = uint16_t(bus);
        up.device = uint16_t(dev);
        up.function = uint16_t(fn);
        *count = 0;
        link_widths(pci, bus, slot, &up);
        // Header byte 0x19 is the bridge's secondary bus number, the bus just below it. An
        // upstream port without downstream ports lets the scan go on, and the next upstream port
        // overwrites record 0.
        if (!scan_downstream(pci, h[0x19], records, count)) return Next::function;
        found = true;
        return Next::stop;
    });
    return found;
}

void fill_link_reply(const LinkRecord records[kLinkRecords], uint32_t count, SMBHOST_LINK_TABLE* reply) {
    for (uint32_t i = 0; i < count && i < kDownstreamMax; ++i) {
        const LinkRecord& r = records[i + 1];
        reply->entries[i] = SMBHOST_LINK_ENTRY{r.secondary, r.subordinate, r.max_width, r.width};
    }
    reply->count = count;
}

uint32_t list_hosts(PciConfig& pci, bool marker_2448, SMBHOST_CONTROLLER_ENTRY entries[SMBHOST_TABLE_ENTRIES]) {
    const uint16_t marker = marker_2448 ? kMarker3900 : kMarker3800;
    uint32_t count = 0;
    bool armed = false;
    scan_all(pci, [&](uint32_t bus, uint32_t dev, uint32_t fn, const uint8_t* h) {
        // Markers in a row arm once, so two markers followed by one SMBus function give one entry.
        // An SMBus function with no marker since the last listed host is passed over.
        if (vendor_of(h) == kIntel && device_of(h) == marker) armed = true;
        if (!armed || !is_smbus(h)) return Next::function;
        if (count < SMBHOST_TABLE_ENTRIES) {
            entries[count].bus = uint16_t(bus);
            entries[count].device = uint16_t(dev);
            entries[count].function = uint16_t(fn);
            ++count;
        }
        armed = false;  // one host per marker
        return Next::device;
    });
    return count;
}

namespace {

// One SMBIOS structure inside the table: its formatted area and string set.
struct Structure {
    const uint8_t* area = nullptr;
    uint32_t length = 0;  // of the formatted area
    const uint8_t* strings = nullptr;
    const uint8_t* end = nullptr;  // just past the double NUL
};

// The first structure of `type`; false when there is none or the table breaks off before it.
bool find_structure(const uint8_t* table, uint32_t size, uint8_t type, Structure* out) {
    uint32_t at = 0;
    // The subtraction cannot wrap: at moves on only to the end of a string set found inside the
    // table. Four bytes are the structure header: type, length and handle.
    while (size - at >= 4) {
        uint32_t length = table[at + 1];
        if (length < 4 || length > size - at) return false;
        // The strings begin right after the formatted area and end with two NULs, which are there
        // even without strings: at 0 with length 8, q stays 8 and the next structure starts at 10.
        uint32_t q = at + length;
        while (q + 1 < size && !(table[q] == 0 && table[q + 1] == 0)) ++q;
        if (q + 1 >= size) return false;  // string set without its end
        if (table[at] == type) {
            *out = Structure{table + at, length, table + at + length, table + q + 2};
            return true;
        }
        at = q + 2;
    }
    return false;
}

// String number `number_at` names (1-based) into dest, cut to fit; empty when absent or 0.
void copy_string(const Structure& s, uint32_t number_at, char* dest, size_t capacity) {
    dest[0] = 0;
    unsigned k = number_at < s.length ? s.area[number_at] : 0;
    if (k == 0) return;
    const uint8_t* p = s.strings;
    // With k = 2 and the set AB, CD, the first pass skips 2 + 1 bytes and the second copies CD. A
    // number beyond the last string runs into the end of the set and leaves dest empty.
    for (unsigned i = 1; p < s.end && *p; ++i) {
        size_t n = strnlen(reinterpret_cast<const char*>(p), size_t(s.end - p));
        if (i == k) {
            size_t copy = n < capacity - 1 ? n : capacity - 1;
            memcpy(dest, p, copy);
            dest[copy] = 0;
            return;
        }
        p += n + 1;
    }
}

}  // namespace

bool parse_smbios_block(const uint8_t* block, size_t size, PlatformTexts* out) {
    constexpr size_t kDataOffsetAt = 48;  // WNODE_ALL_DATA.DataBlockOffset
    if (!block || size < kDataOffsetAt + 4) return false;
    size_t data_at = le32(block + kDataOffsetAt);
    // Each test makes the next subtraction valid: data_at is at most size, and at least 8 bytes
    // follow it, so size - data_at - 8 cannot wrap.
    if (data_at > size || size - data_at < 8) return false;
    const uint8_t* data = block + data_at;
    uint32_t table_length = le32(data + 4);
    if (table_length > size - data_at - 8) return false;
    const uint8_t* table = data + 8;

    PlatformTexts texts;
    // fill_strings_reply copies the arrays whole, so the bytes behind each terminator must be zero
    // too, not stack leftovers.
    memset(&texts, 0, sizeof(texts));
    Structure s;
    if (find_structure(table, table_length, 1, &s)) {
        // The numbers are field offsets in the formatted area. A table that breaks off before a
        // structure still returns true, with that structure's texts empty.
        copy_string(s, 4, texts.manufacturer, sizeof(texts.manufacturer));
        copy_string(s, 5, texts.product, sizeof(texts.product));
        copy_string(s, 7, texts.serial, sizeof(texts.serial));
    }
    if (find_structure(table, table_length, 2, &s))
        copy_string(s, 6, texts.baseboard_version, sizeof(texts.baseboard_version));
    *out = texts;
    return true;
}

void fill_strings_reply(const PlatformTexts& texts, SMBHOST_PLATFORM_STRINGS* reply) {
    // An empty text gives length 1 and ABCD gives 5.
    reply->productNameLength = uint32_t(strnlen(texts.product, sizeof(texts.product)) + 1);
    reply->serialNumberLength = uint32_t(strnlen(texts.serial, sizeof(texts.serial)) + 1);
    reply->baseboardVersionLength = uint32_t(strnlen(texts.baseboard_version, sizeof(texts.baseboard_version)) + 1);
    reply->manufacturerLength = uint32_t(strnlen(texts.manufacturer, sizeof(texts.manufacturer)) + 1);
    memcpy(reply->productName, texts.product, sizeof(texts.product));
    memcpy(reply->serialNumber, texts.serial, sizeof(texts.serial));
    memcpy(reply->baseboardVersion, texts.baseboard_version, sizeof(texts.baseboard_version));
    memcpy(reply->manufacturer, texts.manufacturer, sizeof(texts.manufacturer));
}

}  // namespace smbhost
