// The PCI tree that chassis discovery collects, and the chains of vendor and device IDs that tell
// the maker's chassis apart in it. Plain C++: no SetupAPI here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::chassis_enum {

// Instance-ID prefixes: the chassis bridges and the switch ports above them.
inline constexpr const char* kBridgeE110 = "PCI\\VEN_12D8&DEV_E110";  // PCI Express-to-PCI bridge
inline constexpr const char* kSwitch808F = "PCI\\VEN_111D&DEV_808F";  // chains A and C
inline constexpr const char* kSwitch806C = "PCI\\VEN_111D&DEV_806C";  // chain B
inline constexpr const char* kSwitch8039 = "PCI\\VEN_111D&DEV_8039";  // chain C, next to the bridge
inline constexpr const char* kBridge8240 = "PCI\\VEN_104C&DEV_8240";  // chain D
inline constexpr const char* kPort1E1E = "PCI\\VEN_8086&DEV_1E1E";    // chain D, above the bridge

// The longest instance ID (and parent ID) that discovery reads, terminator included.
inline constexpr size_t kInstanceIdSize = 200;

// One collected device. `parent` indexes the same list; -1 until linked, or when the parent
// device was not collected.
struct pci_node {
    int parent = -1;
    std::string instance_id;
    std::string parent_id;  // as the configuration manager names the parent
    bool has_child = false;
    uint32_t bus_number = 0;  // the device's bus number property: the bus it sits on
};
using NodeList = std::vector<pci_node>;

// Chassis found by one chain: a count and the bus numbers of their bridges (two per chassis for
// chain C: the lower, then the higher).
struct ChainResult {
    uint32_t count = 0;
    std::vector<uint32_t> buses;
};

struct ChassisResults {
    ChainResult a, b, c, d;
};

// Links every node to the node whose instance ID is its parent ID and returns the leaves (nodes
// nothing links to), in the reverse of the list's order.
std::vector<int> link_parents(NodeList& nodes);

// Whether the leaf and its ancestors begin with the given prefixes, leaf first.
bool chain_matches(const NodeList& nodes, int leaf, const std::vector<const char*>& prefixes);

// Chains A and B: an E110 bridge under two levels of the given switch, one root each.
ChainResult count_single_root_chain(const NodeList& nodes, const std::vector<int>& leaves, const char* switch_id);

// Chain C: two bridges with different parents and the same grandparent make one chassis.
ChainResult pair_two_root_chassis(const NodeList& nodes, const std::vector<int>& leaves);

// Chain D: an 8240 bridge directly under a 1E1E port.
ChainResult count_lqv05_chassis(const NodeList& nodes, const std::vector<int>& leaves);

}  // namespace qor::chassis_enum
