/*
 * Collects PCI devices through the PciDevices interface, links them into a tree and runs the
 * chassis chains on its leaves. The main pass keeps System-class devices whose description
 * mentions PCI and serves chains A, B and C; chain D then opens a second pass with a filter on
 * instance IDs. A failure in the main pass is reported to the caller, while one in the second pass
 * gives an empty chain.
 */
#include "chassis_discovery.h"

#include <algorithm>
#include <cctype>
#include <new>

namespace qor::chassis_enum {
namespace {

bool is_system_class(const std::string& name) {
    static constexpr char kSystem[] = "system";
    // The length is compared first because std::equal takes its length from name alone; it also
    // turns away longer names such as "Systems".
    return name.size() == sizeof kSystem - 1 && std::equal(name.begin(), name.end(), kSystem, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

bool mentions_pci(std::string description) {
    // The cast matters because toupper is undefined for negative char values, which non-ASCII
    // descriptions can contain.
    for (char& c : description) c = char(std::toupper(static_cast<unsigned char>(c)));
    return description.find("PCI") != std::string::npos;
}

// The parent ID and bus number complete a node whose instance ID is read.
bool read_links(PciDeviceWalk& walk, pci_node& node) {
    return walk.parent_id(node.parent_id) && walk.bus_number(node.bus_number);
}

}  // namespace

bool discover_chassis(PciDevices& devices, ChassisResults& out) {
    try {
        auto walk = devices.open();
        if (!walk) return false;
        NodeList nodes;
        for (;;) {
            const auto step = walk->next();
            if (step == PciDeviceWalk::Next::end) break;
            if (step == PciDeviceWalk::Next::failed) return false;
            std::string text;
            if (!walk->description(text)) return false;
            // Skipping before the class is read means that a failed class read of an unrelated
            // device can't end discovery.
            if (!mentions_pci(text)) continue;
            if (!walk->class_name(text)) return false;
            if (!is_system_class(text)) continue;
            pci_node node;
            if (!walk->instance_id(node.instance_id) || !read_links(*walk, node)) return false;
            nodes.push_back(std::move(node));
        }
        // Releases the device set before chain D opens its own; the nodes hold copies of all they
        // need.
        walk.reset();
        const std::vector<int> leaves = link_parents(nodes);
        ChassisResults found;
        found.c = pair_two_root_chassis(nodes, leaves);
        found.a = count_single_root_chain(nodes, leaves, kSwitch808F);
        found.b = count_single_root_chain(nodes, leaves, kSwitch806C);
        found.d = discover_lqv05_chassis(devices);
        // Results reach the caller in one move at the end, so every earlier return leaves out as
        // it was.
        out = std::move(found);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

ChainResult discover_lqv05_chassis(PciDevices& devices) {
    try {
        auto walk = devices.open();
        if (!walk) return {};
        NodeList nodes;
        for (;;) {
            const auto step = walk->next();
            if (step == PciDeviceWalk::Next::end) break;
            if (step == PciDeviceWalk::Next::failed) return {};
            std::string text;
            if (!walk->class_name(text)) return {};
            if (!is_system_class(text)) continue;
            pci_node node;
            if (!walk->instance_id(node.instance_id)) return {};
            // This looks for the text anywhere in the ID; the match from the start is made later
            // by the chain.
            if (node.instance_id.find(kPort1E1E) == std::string::npos &&
                node.instance_id.find(kBridge8240) == std::string::npos)
                continue;
            // Read although unused: a device whose description can't be read is not collected.
            if (!walk->description(text) || !read_links(*walk, node)) return {};
            nodes.push_back(std::move(node));
        }
        walk.reset();
        return count_lqv05_chassis(nodes, link_parents(nodes));
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace qor::chassis_enum
