// KQV20 chassis by their PCI topology: the chassis' PCI Express switch (upstream port at device 0,
// downstream ports at the others) and a PCI Express-to-PCI bridge behind each downstream port
// that leads to one of the chassis' PCI segments.
#include <algorithm>
#include <utility>
#include <vector>

#include "qorsvc/pci_scan.h"
#include "qorsvc/service_modules.h"

namespace qor::svc::scan {
namespace {

using BusMap = std::vector<std::pair<int, int>>;  // primary -> secondary, in insertion order

struct chassis_scan_kqv20 {
    BusMap upstream, downstream, pci_bridges;

    static chassis_scan_kqv20& get() {
        static chassis_scan_kqv20 s;
        return s;
    }

    static void OnSwitchPort(const PCIBridge& bridge) {
        auto& s = get();
        std::pair<int, int> entry{bridge.primary, bridge.secondary};
        if (bridge.dev != nullptr && bridge.dev->device == 0) {
            bool known = std::any_of(s.upstream.begin(), s.upstream.end(),
                                     [&](const auto& e) { return e.first == entry.first; });
            if (!known) s.upstream.push_back(entry);
        } else {
            s.downstream.push_back(entry);
        }
    }

    static void OnPciBridge(const PCIBridge& bridge) {
        get().pci_bridges.emplace_back(bridge.primary, bridge.secondary);
    }

    static void OnScanComplete() {
        auto& s = get();
        ScanResult result{{0}};
        for (const auto& [up_primary, internal] : s.upstream) {
            std::vector<int> buses{0};
            for (const auto& [port_primary, port_secondary] : s.downstream) {
                if (port_primary != internal) continue;
                for (const auto& [bridge_primary, bridge_secondary] : s.pci_bridges) {
                    if (bridge_primary == port_secondary) {
                        buses.push_back(bridge_secondary);
                        break;
                    }
                }
            }
            if (buses.size() > 1) {
                std::sort(buses.begin() + 1, buses.end());
                result.push_back(std::move(buses));
            }
        }
        set_chassis_scan_result(kKqv20Key, std::move(result));
        // A later scan (a test, or a second start in one process) begins from nothing.
        s.upstream.clear();
        s.downstream.clear();
        s.pci_bridges.clear();
    }
};

}  // namespace
}  // namespace qor::svc::scan

namespace qor::svc {

void register_kqv20_scan_module() {
    using namespace scan;
    static const bool done = add_bridge_handler(0x111D, 0x8039, &chassis_scan_kqv20::OnSwitchPort) &&
                             add_bridge_handler(0x12D8, 0xE110, &chassis_scan_kqv20::OnPciBridge) &&
                             add_scan_complete_handler(&chassis_scan_kqv20::OnScanComplete);
    (void)done;
}

}  // namespace qor::svc
