/*
 * Discovers PCI functions by recursive descent from bus 0 through a caller-supplied access method,
 * then matches them against handlers registered by vendor and device id. Registration has to come
 * before dispatch, and dispatch before the scan-complete handlers, which turn what the device
 * handlers gathered into stored results. Handlers and results share one process-wide registry that
 * takes no lock, while the device list belongs to the caller.
 */
#include <bitset>
#include <map>
#include <utility>

#include "qorsvc/pci_scan.h"

namespace qor::svc::scan {
namespace {

using DeviceKey = std::pair<uint16_t, uint16_t>;

// Handlers match on the exact id pair and run in the order they were added; adding one twice makes
// it run twice.
struct Registries {
    std::map<DeviceKey, std::vector<BridgeHandler>> bridges;
    std::map<DeviceKey, std::vector<CardHandler>> cards;
    std::vector<ScanCompleteHandler> complete, late_complete;
    std::map<std::string, ScanResult> chassis_results, peripheral_results;
};

// Filled from static initialisers of other units, so built on first use.
Registries& reg() {
    static Registries r;
    return r;
}

void fill(const PciAccessMethod& m, PciDevice& d) {
    uint32_t id = m.read(d.bus, d.device, d.function, 0x00, 4);
    d.vendor_id = uint16_t(id);
    d.device_id = uint16_t(id >> 16);
    // The low byte is the revision and is shifted out: 0x06040001 becomes class 0x060400.
    d.class_code = m.read(d.bus, d.device, d.function, 0x08, 4) >> 8;
    d.header_type = uint8_t(m.read(d.bus, d.device, d.function, 0x0E, 1) & 0x7F);
    // An ordinary header has six base address slots and a PCI-to-PCI bridge two; other header
    // types are read for none, because those offsets hold something else there.
    const unsigned bars = d.header_type == 0 ? 6 : d.header_type == 1 ? 2 : 0;
    for (unsigned i = 0; i < bars; ++i) {
        uint32_t lo = m.read(d.bus, d.device, d.function, 0x10 + 4 * i, 4);
        if (lo == 0xFFFFFFFFu) continue;
        uint64_t addr = lo;
        // A 64-bit memory BAR takes the next slot as its high half.
        if ((lo & 1) == 0 && (lo & 6) == 4 && i + 1 < bars) {
            // The flag bits in the low half are kept, so callers must mask them. A low half of
            // 0xF000000C with a high half of 1 is stored as 0x1F000000C, and the slot of the high
            // half stays 0.
            addr |= uint64_t(m.read(d.bus, d.device, d.function, 0x10 + 4 * (i + 1), 4)) << 32;
            d.base_address[i] = addr;
            ++i;
            continue;
        }
        d.base_address[i] = addr;
    }
}

// Appends a bridge before descending behind it, so found is in discovery order. The bus is marked
// before its devices are read, which bounds the recursion to 256 buses.
void walk(const PciAccessMethod& m, uint8_t bus, std::bitset<256>& seen, std::vector<PciDevice>& found) {
    if (seen[bus]) return;  // also ends a loop of misprogrammed bridges
    seen[bus] = true;
    for (uint8_t dev = 0; dev < 32; ++dev) {
        bool multi = false;
        for (uint8_t fn = 0; fn < 8 && (fn == 0 || multi); ++fn) {
            uint32_t id = m.read(bus, dev, fn, 0x00, 4);
            // Both values mean an empty slot. With function 0 absent the whole device is skipped,
            // but a gap among the higher functions is only stepped over, since they needn't be
            // contiguous.
            if (id == 0xFFFFFFFFu || id == 0) {
                if (fn == 0) break;
                continue;
            }
            // Read raw because fill strips the multi-function bit, which is needed here and is
            // taken from function 0 alone.
            uint8_t header = uint8_t(m.read(bus, dev, fn, 0x0E, 1));
            if (fn == 0) multi = (header & 0x80) != 0;
            PciDevice d;
            d.bus = bus;
            d.device = dev;
            d.function = fn;
            fill(m, d);
            found.push_back(d);
            if (d.header_type == 1 || d.header_type == 2) {
                // A bridge whose secondary bus is still 0 leads back to bus 0, already seen, and
                // the call returns at once.
                walk(m, uint8_t(m.read(bus, dev, fn, 0x19, 1)), seen, found);
            }
        }
    }
}

}  // namespace

std::vector<PciDevice> scan_buses(const PciAccessMethod& method) {
    std::vector<PciDevice> found;
    std::bitset<256> seen;
    walk(method, 0, seen, found);
    // Reversed, so devices behind a bridge come before the bridge itself.
    return {found.rbegin(), found.rend()};
}

PCIBridge make_bridge(const PciAccessMethod& m, const PciDevice& d) {
    PCIBridge b;
    b.vendor_id = d.vendor_id;
    b.device_id = d.device_id;
    b.primary = uint8_t(m.read(d.bus, d.device, d.function, 0x18, 1));
    b.secondary = uint8_t(m.read(d.bus, d.device, d.function, 0x19, 1));
    b.subordinate = uint8_t(m.read(d.bus, d.device, d.function, 0x1A, 1));
    // Points into the caller's list without owning it: the bridge is usable only while that list
    // lives and isn't resized.
    b.dev = &d;
    return b;
}

PCICard make_card(const PciAccessMethod& m, const PciDevice& d) {
    PCICard c;
    c.vendor_id = d.vendor_id;
    c.device_id = d.device_id;
    c.bus = d.bus;
    c.device = d.device;
    c.function = d.function;
    auto byte = [&](unsigned off) { return uint8_t(m.read(d.bus, d.device, d.function, off, 1)); };
    // Capabilities live above the header; 48 of them fill the rest of the space, so more steps
    // than that means the list loops.
    unsigned pos = byte(0x34) & ~3u;
    // A pointer below 0x40, including the terminating 0, ends the list.
    for (int steps = 0; pos >= 0x40 && steps < 48; ++steps) {
        uint8_t id = byte(pos);
        if (id == 0xFF) break;
        if (id == 0x10) {
            // The link status word ends at pos + 0x14, so a capability too near the end of the
            // space leaves both widths 0.
            if (pos + 0x14 > 256) break;
            // Bits 4 to 9 hold the width: a low byte of 0x43 gives 4 lanes.
            c.max_link_width = int((m.read(d.bus, d.device, d.function, pos + 0x0C, 4) >> 4) & 0x3F);
            c.link_width = int((m.read(d.bus, d.device, d.function, pos + 0x12, 2) >> 4) & 0x3F);
            break;
        }
        pos = byte(pos + 1) & ~3u;
    }
    return c;
}

bool add_bridge_handler(uint16_t vendor_id, uint16_t device_id, BridgeHandler handler) {
    // Null is refused here so that dispatch can call every entry unchecked.
    if (handler == nullptr) return false;
    reg().bridges[{vendor_id, device_id}].push_back(handler);
    return true;
}

bool add_card_handler(uint16_t vendor_id, uint16_t device_id, CardHandler handler) {
    if (handler == nullptr) return false;
    reg().cards[{vendor_id, device_id}].push_back(handler);
    return true;
}

bool add_scan_complete_handler(ScanCompleteHandler handler) {
    if (handler == nullptr) return false;
    reg().complete.push_back(handler);
    return true;
}

bool add_late_scan_complete_handler(ScanCompleteHandler handler) {
    if (handler == nullptr) return false;
    reg().late_complete.push_back(handler);
    return true;
}

// An id pair present in both maps gets its bridge handlers first, then its card handlers. Handlers
// must not register others for the same pair, as that could reallocate the vector being iterated.
void dispatch_devices(const PciAccessMethod& method, const std::vector<PciDevice>& devices) {
    for (const PciDevice& d : devices) {
        const DeviceKey key{d.vendor_id, d.device_id};
        if (auto it = reg().bridges.find(key); it != reg().bridges.end()) {
            const PCIBridge b = make_bridge(method, d);
            for (BridgeHandler h : it->second) h(b);
        }
        if (auto it = reg().cards.find(key); it != reg().cards.end()) {
            const PCICard c = make_card(method, d);
            for (CardHandler h : it->second) h(c);
        }
    }
}

void run_scan_complete_handlers() {
    for (ScanCompleteHandler h : reg().complete) h();
    for (ScanCompleteHandler h : reg().late_complete) h();
}

void set_chassis_scan_result(const std::string& key, ScanResult result) {
    reg().chassis_results[key] = std::move(result);
}
void set_peripheral_scan_result(const std::string& key, ScanResult result) {
    reg().peripheral_results[key] = std::move(result);
}

namespace {
// Returns a copy, so later changes to the registry don't reach the caller.
ScanResult lookup(const std::map<std::string, ScanResult>& results, const std::string& key) {
    auto it = results.find(key);
    return it == results.end() ? ScanResult{{0}} : it->second;
}
}  // namespace

ScanResult chassis_scan_result(const std::string& key) { return lookup(reg().chassis_results, key); }
ScanResult peripheral_scan_result(const std::string& key) { return lookup(reg().peripheral_results, key); }

// Registered handlers stay, so another scan can fill the results again.
void clear_scan_results() {
    reg().chassis_results.clear();
    reg().peripheral_results.clear();
}

}  // namespace qor::svc::scan
