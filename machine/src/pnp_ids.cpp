// The identity Windows gives each PCI function: what its PCI bus driver reports (hardware and
// compatible IDs, the instance ID, bus number, address) and what machine.inf installs for bridges
// and chipset functions (class System and a description naming PCI).
#include "qormachine/pnp_ids.h"

#include <cstdio>

namespace qor::machine {
namespace {

std::string hex(unsigned v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", digits, v);
    return b;
}

uint8_t cfg8(const Machine& m, const PciAddress& a, unsigned off) {
    uint8_t v = 0;
    m.pci_config_read(a, off, &v, 1);
    return v;
}
uint16_t cfg16(const Machine& m, const PciAddress& a, unsigned off) {
    uint16_t v = 0;
    m.pci_config_read(a, off, &v, 2);
    return v;
}

// Offset of a capability, 0 when the function lacks it.
unsigned capability(const Machine& m, const PciAddress& a, uint8_t id) {
    if (!(cfg16(m, a, 0x06) & 0x10)) return 0;
    unsigned at = cfg8(m, a, 0x34) & 0xFC;
    for (int hops = 0; at && hops < 48; ++hops) {
        if (cfg8(m, a, at) == id) return at;
        at = cfg8(m, a, at + 1) & 0xFC;
    }
    return 0;
}

// machine.inf's name for the chipset and bridge functions it installs in class System.
std::string system_description(const Machine& m, const PciFunctionInfo& f) {
    const unsigned cls = f.class_code >> 8;
    if (cls == 0x0600) return "PCI standard host CPU bridge";
    if (cls == 0x0601) return "PCI standard ISA bridge";
    if (cls == 0x0C05) return "SM Bus Controller";
    if (cls != 0x0604) return {};
    if (unsigned at = capability(m, f.address, 0x10)) {
        switch ((cfg16(m, f.address, at + 2) >> 4) & 0xF) {
        case 4: return "PCI Express Root Port";
        case 5: return "PCI Express Upstream Switch Port";
        case 6: return "PCI Express Downstream Switch Port";
        default: break;
        }
    }
    return "PCI standard PCI-to-PCI bridge";
}

// What the bus driver calls a function no INF describes, by its base class.
std::string generic_description(uint32_t class_code) {
    switch (class_code >> 16) {
    case 0x02: return "PCI Network Controller";
    case 0x0C: return "PCI Serial Bus Controller";
    case 0x11: return "PCI Data Acquisition and Signal Processing Controller";
    default: return "PCI Device";
    }
}

uint32_t fnv(const std::string& s) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ uint8_t(c >= 'a' && c <= 'z' ? c - 32 : c)) * 16777619u;
    return h;
}

PnpIdentity identify(const Machine& m, const PciFunctionInfo& f, const std::string& parent_id, int depth) {
    PnpIdentity d;
    d.pci = f.address;
    const PciAddress& a = f.address;
    const std::string ven = "PCI\\VEN_" + hex(f.vendor, 4) + "&DEV_" + hex(f.device, 4);
    uint16_t sub_vendor = 0, sub_device = 0;
    if (f.header_type == 0) {
        sub_vendor = cfg16(m, a, 0x2C);
        sub_device = cfg16(m, a, 0x2E);
    } else if (unsigned at = capability(m, a, 0x0D)) {
        sub_vendor = cfg16(m, a, at + 4);
        sub_device = cfg16(m, a, at + 6);
    }
    const std::string subsys = "&SUBSYS_" + hex(sub_device, 4) + hex(sub_vendor, 4);
    const std::string rev = "&REV_" + hex(cfg8(m, a, 0x08), 2);
    const std::string cc4 = hex(f.class_code >> 8, 4), cc6 = hex(f.class_code, 6);
    d.hardware_ids = {ven + subsys + rev, ven + subsys, ven + "&CC_" + cc6, ven + "&CC_" + cc4};
    d.compatible_ids = {ven + rev,
                        ven,
                        "PCI\\VEN_" + hex(f.vendor, 4) + "&CC_" + cc6,
                        "PCI\\VEN_" + hex(f.vendor, 4) + "&CC_" + cc4,
                        "PCI\\VEN_" + hex(f.vendor, 4),
                        "PCI\\CC_" + cc6,
                        "PCI\\CC_" + cc4};
    // The instance part: the parent's generation and a hash of its ID, then the slot (devfn).
    d.instance_id = d.hardware_ids[0] + "\\" + std::to_string(depth + 3) + "&" + hex(fnv(parent_id), 8) + "&0&" +
                    hex(unsigned(a.device) << 3 | a.function, 2);
    d.parent_id = parent_id;
    d.enumerator = "PCI";
    d.bus_number = a.bus;
    d.address = uint32_t(a.device) << 16 | a.function;
    d.ui_number = a.device;
    d.location = "PCI bus " + std::to_string(a.bus) + ", device " + std::to_string(a.device) + ", function " +
                 std::to_string(a.function);
    d.description = system_description(m, f);
    if (!d.description.empty()) {
        d.class_name = "System";
        d.class_guid = kPnpSystemClassGuid;
        d.manufacturer = "(Standard system devices)";
    } else {
        d.description = generic_description(f.class_code);
    }
    return d;
}

}  // namespace

std::vector<PnpIdentity> pnp_identities(const Machine& m) {
    std::vector<PnpIdentity> out;
    const auto all = m.pci_functions();
    // Functions come in bus order and a bridge's buses are numbered above its own, so the parent
    // of each function is already in the list when the function comes.
    for (auto& f : all) {
        std::string parent = kPnpRootComplexId;
        int depth = 0;
        if (f.address.bus != 0)
            for (auto& g : all)
                if (g.header_type == 1 && g.secondary == f.address.bus)
                    for (auto& p : out)
                        if (p.pci == g.address) {
                            parent = p.instance_id;
                            depth = p.depth + 1;
                        }
        out.push_back(identify(m, f, parent, depth));
        out.back().depth = depth;
    }
    return out;
}

}  // namespace qor::machine
