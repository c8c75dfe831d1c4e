/*
 * Finds one present PCI function through SetupAPI and derives its slot path by climbing from its
 * device node towards the host bridge. Bus, function and vendor select the node; each ancestor's
 * instance ID then goes through pci_devfn until one is not PCI, and slot_path_text joins the
 * collected pairs.
 */
#include "slot_path.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>

namespace qor::visa {
namespace {

constexpr size_t kInstanceIdSize = 512;

std::optional<std::string> device_id(DEVINST node) {
    char id[kInstanceIdSize] = "";
    if (CM_Get_Device_IDA(node, id, sizeof id, 0) != CR_SUCCESS) return std::nullopt;
    id[sizeof id - 1] = '\0';
    return std::string(id);
}

// False when the device has no such property or it does not fit a DWORD, so the search passes over
// that device.
bool property(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD which, DWORD& out) {
    return SetupDiGetDeviceRegistryPropertyA(set, &data, which, nullptr, reinterpret_cast<PBYTE>(&out), sizeof out,
                                             nullptr);
}

}  // namespace

std::optional<std::string> pci_slot_path(unsigned bus, unsigned function, unsigned vendor) {
    char prefix[16];
    snprintf(prefix, sizeof prefix, "PCI\\VEN_%04X", vendor & 0xFFFF);
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> path;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; !path && SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        DWORD b = 0, address = 0;
        // SPDRP_ADDRESS of a PCI function: device << 16 | function.
        if (!property(set, data, SPDRP_BUSNUMBER, b) || !property(set, data, SPDRP_ADDRESS, address)) continue;
        const auto id = device_id(data.DevInst);
        // rfind at position 0 is a starts-with test; vendor 0x1234 gives the prefix PCI\VEN_1234.
        if (b != bus || (address & 0xFFFF) != function || !id || id->rfind(prefix, 0) != 0) continue;
        std::vector<std::pair<unsigned, unsigned>> steps = {{unsigned(address >> 16), function}};
        DEVINST node = data.DevInst, parent = 0;
        // Up through the PCI bridges; the host bridge's parent is no PCI device.
        while (steps.size() < 32 && CM_Get_Parent(&parent, node, 0) == CR_SUCCESS) {
            const auto id = device_id(parent);
            const auto devfn = id ? pci_devfn(*id) : std::nullopt;
            if (!devfn) break;
            steps.push_back(*devfn);
            node = parent;
        }
        // The climb collected the function first and the outermost bridge last; the text runs the
        // other way.
        std::reverse(steps.begin(), steps.end());
        path = slot_path_text(steps);
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

}  // namespace qor::visa
