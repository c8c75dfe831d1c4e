// Test machines for chassis enumeration, as machine-file JSON.
#pragma once

#include <nlohmann/json.hpp>

namespace qor::chassis_enum::test {

using nlohmann::json;

inline json fn(const char* dev, const char* id, const char* desc) {
    return {{"dev", dev}, {"id", id}, {"class", "060400"}, {"description", desc}};
}
inline json port(const char* dev, const char* id, const char* type, json children) {
    json j = fn(dev, id, "switch port");
    j["caps"] = json::array({{{"id", "pcie"}, {"type", type}}});
    j["children"] = std::move(children);
    return j;
}
inline json bridge(const char* dev, int chassis, json children = json::array()) {
    json j = port(dev, "12d8:e110", "pcie_to_pci", std::move(children));
    j["chassis"] = chassis;
    return j;
}
inline json chassis_entry(int number, const char* model) {
    return {{"number", number},
            {"vendor", "QOR Instruments Corporation"},
            {"model", model},
            {"trigger_buses", {1}},
            {"trigger_bridges", json::array()}};
}
inline json host(json links) {
    json pci = json::array({{{"dev", "00.0"}, {"id", "8086:2578"}, {"class", "060000"}}});
    for (auto& l : links) pci.push_back(l);
    return pci;
}
inline json chain_a(const char* dev, int chassis, json below = json::array()) {
    return port(dev, "111d:808f", "upstream",
                {port("00.0", "111d:808f", "downstream", {bridge("00.0", chassis, std::move(below))})});
}

// One KQV20 whose bridges sit on buses 6 and 9. An empty root port takes bus 1; then root port
// 02.0 (bus 2), 808F up (3), 808F down (4), 8039 up (5), whose downstream ports lead to bus 6
// (first bridge), an empty bus 8 (after the bridge's own bus 7) and bus 9 (second bridge).
inline json kqv20_on_buses_6_and_9() {
    json sw = port("00.0", "111d:8039", "upstream",
                   {port("02.0", "111d:8039", "downstream", {bridge("00.0", 1)}),
                    port("03.0", "111d:8039", "downstream", json::array()),
                    port("04.0", "111d:8039", "downstream", {bridge("00.0", 1)})});
    return {
        {"name", "kqv20-6-9"},
        {"pci", host({port("01.0", "8086:2579", "root_port", json::array()),
                      port("02.0", "8086:2579", "root_port",
                           {port("00.0", "111d:808f", "upstream", {port("00.0", "111d:808f", "downstream", {sw})})})})},
        {"chassis", {chassis_entry(1, "KQV20")}}};
}

// Three chain-A chassis on three root ports; the third has a PCI-to-PCI bridge (class System,
// "PCI" in its description) below its chassis bridge, which is then no leaf.
inline json three_kqv11_one_hidden() {
    json below = fn("00.0", "8086:244e", "below");
    below["children"] = json::array();
    return {{"name", "kqv11-three"},
            {"pci", host({port("01.0", "8086:2579", "root_port", {chain_a("00.0", 1)}),
                          port("02.0", "8086:2579", "root_port", {chain_a("00.0", 2)}),
                          port("03.0", "8086:2579", "root_port", {chain_a("00.0", 3, {below})})})},
            {"chassis", {chassis_entry(1, "KQV11"), chassis_entry(2, "KQV11"), chassis_entry(3, "KQV11")}}};
}

}  // namespace qor::chassis_enum::test
