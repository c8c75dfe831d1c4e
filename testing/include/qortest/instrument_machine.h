// Machine text for tests and fuzz targets: instruments behind plain PCI Express root ports.
#pragma once

#include <cstdio>
#include <string>

namespace qortest {

// The machine text of `instruments` (a JSON array's members) behind root ports 01.0 up to
// `ports`, each port's bus being its number.
inline std::string instrument_machine(const std::string& name, int ports, const std::string& instruments) {
    std::string text = R"({"name": ")" + name +
                       R"(", "pci": [)"
                       "\n"
                       R"(  {"dev": "00.0", "id": "8086:2578", "class": "060000"})";
    for (int p = 1; p <= ports; ++p) {
        char dev[16];
        std::snprintf(dev, sizeof dev, "%02x.0", static_cast<unsigned>(p) & 0xffu);
        text +=
            ",\n  {\"dev\": \"" + std::string(dev) +
            R"(", "id": "8086:2579", "class": "060400", "caps": [{"id": "pcie", "type": "root_port"}], "children": []})";
    }
    return text + "],\n \"instruments\": [" + instruments + "]}";
}

}  // namespace qortest
