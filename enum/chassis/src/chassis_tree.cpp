/*
 * Turns the flat device list into a tree and recognises chassis by ID prefixes on the way up from
 * a leaf. link_parents has to run first: it fills the parent indexes that chain_matches climbs and
 * returns the leaves that the chain functions take. Nodes refer to each other by position, so the
 * list must not be reordered afterwards. The order of the leaves decides how chassis are numbered.
 */
#include "chassis_tree.h"

#include <algorithm>
#include <cstring>

namespace qor::chassis_enum {
namespace {

bool begins_with(const std::string& id, const char* prefix) { return id.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<int> link_parents(NodeList& nodes) {
    std::vector<int> reversed;
    for (int i = int(nodes.size()) - 1; i >= 0; --i) reversed.push_back(i);
    for (auto& node : nodes) {
        for (int candidate : reversed) {
            // The comparison is exact, case included. If two nodes had the same ID, the later one
            // in the list would become the parent, as candidates run from the end.
            if (nodes[size_t(candidate)].instance_id == node.parent_id) {
                node.parent = candidate;
                nodes[size_t(candidate)].has_child = true;
                break;
            }
        }
    }
    // Leaves are known only once all nodes are linked, because a child may stand before or after
    // its parent in the list.
    std::erase_if(reversed, [&](int i) { return nodes[size_t(i)].has_child; });
    return reversed;
}

bool chain_matches(const NodeList& nodes, int leaf, const std::vector<const char*>& prefixes) {
    int at = leaf;
    for (const char* prefix : prefixes) {
        // The index is negative when the chain runs out of collected ancestors before the prefixes
        // do. What lies above the last prefix is not looked at.
        if (at < 0 || !begins_with(nodes[size_t(at)].instance_id, prefix)) return false;
        at = nodes[size_t(at)].parent;
    }
    return true;
}

ChainResult count_single_root_chain(const NodeList& nodes, const std::vector<int>& leaves, const char* switch_id) {
    ChainResult r;
    for (int leaf : leaves) {
        if (!chain_matches(nodes, leaf, {kBridgeE110, switch_id, switch_id})) continue;
        ++r.count;
        r.buses.push_back(nodes[size_t(leaf)].bus_number);
    }
    return r;
}

ChainResult pair_two_root_chassis(const NodeList& nodes, const std::vector<int>& leaves) {
    ChainResult r;
    std::vector<int> candidates;
    for (int leaf : leaves)
        if (chain_matches(nodes, leaf, {kBridgeE110, kSwitch8039, kSwitch8039, kSwitch808F, kSwitch808F}))
            candidates.push_back(leaf);
    // Keeps a bridge from serving two chassis: of three bridges under one switch the first two
    // pair up and the third stays uncounted.
    std::vector<bool> paired(candidates.size(), false);
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (paired[i]) continue;
        const pci_node& first = nodes[size_t(candidates[i])];
        for (size_t j = i + 1; j < candidates.size(); ++j) {
            const pci_node& second = nodes[size_t(candidates[j])];
            // Both chains matched, so every parent and grandparent below is linked.
            if (paired[j] || candidates[j] == candidates[i] || second.parent == first.parent ||
                nodes[size_t(second.parent)].parent != nodes[size_t(first.parent)].parent)
                continue;
            paired[i] = paired[j] = true;
            // Root 1 is the lower bus whatever the leaf order, so buses 9 and 6 are stored as 6,
            // 9.
            r.buses.push_back(std::min(first.bus_number, second.bus_number));
            r.buses.push_back(std::max(first.bus_number, second.bus_number));
            ++r.count;
            break;
        }
    }
    return r;
}

ChainResult count_lqv05_chassis(const NodeList& nodes, const std::vector<int>& leaves) {
    ChainResult r;
    for (int leaf : leaves) {
        if (!chain_matches(nodes, leaf, {kBridge8240, kPort1E1E})) continue;
        ++r.count;
        r.buses.push_back(nodes[size_t(leaf)].bus_number);
    }
    return r;
}

}  // namespace qor::chassis_enum
