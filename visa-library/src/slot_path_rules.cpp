/*
 * Turns the tail of a PCI instance ID into a device and function, and a chain of such pairs into
 * the slot path text.
 */
#include <cstdlib>

#include "slot_path.h"

namespace qor::visa {

std::optional<std::pair<unsigned, unsigned>> pci_devfn(const std::string& id) {
    if (id.rfind("PCI\\", 0) != 0) return std::nullopt;
    const size_t amp = id.rfind('&'), slash = id.rfind('\\');
    // At most two characters may follow the last ampersand, so devfn stays within 0xFF: E5 is 229,
    // device 28, function 5.
    if (amp == std::string::npos || amp < slash || amp + 1 >= id.size() || id.size() - amp > 3) return std::nullopt;
    char* end = nullptr;
    const unsigned long devfn = std::strtoul(id.c_str() + amp + 1, &end, 16);
    if (*end != '\0') return std::nullopt;
    return std::pair<unsigned, unsigned>(unsigned(devfn >> 3), unsigned(devfn & 7));
}

std::string slot_path_text(const std::vector<std::pair<unsigned, unsigned>>& outermost_first) {
    std::string text;
    for (const auto& [device, function] : outermost_first) {
        if (!text.empty()) text += ",";
        text += std::to_string(device);
        if (function != 0) text += "." + std::to_string(function);
    }
    return text;
}

}  // namespace qor::visa
