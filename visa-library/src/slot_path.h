// VI_ATTR_PXI_SLOTPATH: where a PCI function sits in the PCI tree, independent of bus numbers —
// the device (and, when not 0, the function) of every bridge from the host bridge down and of the
// function itself, comma-separated ("28,0", "1.2,0"). Read from the device tree: each PCI device's
// instance ID ends in its devfn ("...&0&68": device 13, function 0).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::visa {

// The device and function a PCI instance ID ends in; nullopt for an ID of another bus.
std::optional<std::pair<unsigned, unsigned>> pci_devfn(const std::string& instance_id);
// The path text of (device, function) pairs, outermost first.
std::string slot_path_text(const std::vector<std::pair<unsigned, unsigned>>& outermost_first);

// The slot path of the present PCI function of the vendor on the bus; nullopt when the device
// tree has none.
std::optional<std::string> pci_slot_path(unsigned bus, unsigned function, unsigned vendor);

}  // namespace qor::visa
