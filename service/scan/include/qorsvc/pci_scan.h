// The start-up PCI scan: access methods for configuration space, the depth-first bus walk, the
// handler registries that chassis-type modules fill during static initialisation, and the scan
// results that Chassis_GetCount and Peripheral_GetCount answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::svc::scan {

// One way to reach PCI configuration space, in the manner of libpci's method table.
struct PciAccessMethod {
    const char* name;
    bool (*detect)();  // sets the method up; false when it cannot serve
    // Reads len (1, 2 or 4) bytes at offset (0..255, aligned to len); all ones when it fails.
    uint32_t (*read)(uint8_t bus, uint8_t device, uint8_t function, unsigned offset, unsigned len);
    void (*cleanup)();
};

// Built in, in the order automatic choice tries them: "intel-conf1" and "intel-conf2" over the
// port-I/O back end, then "native" (libpci's own access to the host's devices).
const std::vector<const PciAccessMethod*>& access_methods();
const PciAccessMethod* find_access_method(const std::string& name);
// The method named by QORPXI_PCI_ACCESS ("auto" or unset: the first whose detection succeeds).
// Null when none serves; the method is then set up and the caller must clean it up.
const PciAccessMethod* choose_access_method();

struct PciDevice {
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t vendor_id = 0, device_id = 0;
    uint32_t class_code = 0;  // base class << 16 | subclass << 8 | programming interface
    uint8_t header_type = 0;  // without the multi-function bit
    uint64_t base_address[6] = {};
};

// Walks the buses depth-first from bus 0, into every bridge's secondary bus once; the list holds
// the devices most recently discovered first, identity, class and base addresses filled.
std::vector<PciDevice> scan_buses(const PciAccessMethod& method);

struct PCIBridge {
    uint16_t vendor_id = 0, device_id = 0;
    uint8_t primary = 0, secondary = 0, subordinate = 0;
    const PciDevice* dev = nullptr;
};

struct PCICard {
    uint16_t vendor_id = 0, device_id = 0;
    uint8_t bus = 0, device = 0, function = 0;
    int max_link_width = 0, link_width = 0;  // from the PCI Express capability; 0 without one
};

PCIBridge make_bridge(const PciAccessMethod& method, const PciDevice& dev);
PCICard make_card(const PciAccessMethod& method, const PciDevice& dev);

using BridgeHandler = void (*)(const PCIBridge&);
using CardHandler = void (*)(const PCICard&);
using ScanCompleteHandler = void (*)();

bool add_bridge_handler(uint16_t vendor_id, uint16_t device_id, BridgeHandler handler);
bool add_card_handler(uint16_t vendor_id, uint16_t device_id, CardHandler handler);
bool add_scan_complete_handler(ScanCompleteHandler handler);
bool add_late_scan_complete_handler(ScanCompleteHandler handler);  // run after the first list

// Calls the registered handlers for every device of the list, in list order.
void dispatch_devices(const PciAccessMethod& method, const std::vector<PciDevice>& devices);
void run_scan_complete_handlers();

using ScanResult = std::vector<std::vector<int>>;
void set_chassis_scan_result(const std::string& key, ScanResult result);
void set_peripheral_scan_result(const std::string& key, ScanResult result);
// The result stored under key, or [[0]].
ScanResult chassis_scan_result(const std::string& key);
ScanResult peripheral_scan_result(const std::string& key);
void clear_scan_results();

struct ScanReport {
    std::string method;  // "" when no access method served
    std::size_t devices = 0;
};
// The whole start-up scan: the lock "Local\PXITrigMgrSvc_DIO.lck", the DirectIO housekeeping
// commands, the walk and the handlers, the scan-complete handlers.
ScanReport startup_scan();

inline constexpr const char* kKqv20Key = "KQV20QOR Instruments Corporation";

}  // namespace qor::svc::scan
