// What the machine hands to outside tools: SMBIOS tables, the configuration-space dump, and the
// PXI system description that the resource manager would write for it.
#include <cstdio>
#include <fstream>

#include "impl.h"

namespace qor::machine {

namespace {

// A formatted area with its string set. Strings are numbered from 1; an empty text is
// referenced as 0 and not stored.
class Structure {
public:
    Structure(uint8_t type, uint8_t length, uint16_t handle) : area_(length, 0) {
        area_[0] = type;
        area_[1] = length;
        area_[2] = uint8_t(handle);
        area_[3] = uint8_t(handle >> 8);
    }
    void byte(unsigned off, uint8_t v) { area_[off] = v; }
    void word(unsigned off, uint16_t v) {
        area_[off] = uint8_t(v);
        area_[off + 1] = uint8_t(v >> 8);
    }
    void text(unsigned off, const std::string& s) {
        if (s.empty()) return;
        strings_.push_back(s);
        area_[off] = uint8_t(strings_.size());
    }
    void append_to(std::vector<uint8_t>& out) const {
        out.insert(out.end(), area_.begin(), area_.end());
        for (auto& s : strings_) {
            out.insert(out.end(), s.begin(), s.end());
            out.push_back(0);
        }
        // The set ends with an empty string; a structure without strings still has two NULs.
        if (strings_.empty()) out.push_back(0);
        out.push_back(0);
    }

private:
    std::vector<uint8_t> area_;
    std::vector<std::string> strings_;
};

// Types 1 and 2 both open with manufacturer, product, version and serial number.
void identity(Structure& s, const SmbiosStrings& t) {
    s.text(4, t.manufacturer);
    s.text(5, t.product);
    s.text(6, t.version);
    s.text(7, t.serial);
}

}  // namespace

std::vector<uint8_t> build_smbios_table(const Machine::Impl& m) {
    std::vector<uint8_t> out;
    uint16_t handle = 0x0100;
    if (m.has_type1) {
        // System information, 2.4 layout: manufacturer, product, version, serial, UUID, wake-up
        // type, SKU, family.
        Structure s(1, 0x1B, handle++);
        identity(s, m.system);
        for (int i = 0; i < 16; ++i) s.byte(8 + i, m.system.uuid[i]);
        s.byte(0x18, 0x06);  // woken by power switch
        s.text(0x19, m.system.sku);
        s.text(0x1A, m.system.family);
        s.append_to(out);
    }
    if (m.has_type2) {
        // Baseboard: manufacturer, product, version, serial, asset tag, feature flags (hosting
        // board), location, chassis handle, board type (motherboard), no contained objects.
        Structure s(2, 0x0F, handle++);
        identity(s, m.board);
        s.text(8, m.board.asset_tag);
        s.byte(9, 0x01);
        s.text(0x0A, m.board.location);
        s.word(0x0B, 0x0000);
        s.byte(0x0D, 0x0A);
        s.byte(0x0E, 0);
        s.append_to(out);
    }
    Structure end(127, 4, handle++);
    end.append_to(out);
    return out;
}

std::vector<uint8_t> Machine::export_smbios_dump() const {
    std::lock_guard lock(impl_->mu);
    const auto table = build_smbios_table(*impl_);
    // Count structures and find the largest one for the entry point.
    uint16_t count = 0, largest = 0;
    for (size_t p = 0; p + 4 <= table.size();) {
        size_t q = p + table[p + 1];
        while (q + 1 < table.size() && !(table[q] == 0 && table[q + 1] == 0)) ++q;
        q += 2;
        largest = std::max<uint16_t>(largest, uint16_t(q - p));
        ++count;
        p = q;
    }
    // The 2.1 32-bit entry point, with the table placed right after it at 0x20 as the dump form has
    // it.
    std::vector<uint8_t> ep(0x20, 0);
    const char* anchor = "_SM_";
    std::copy(anchor, anchor + 4, ep.begin());
    ep[5] = 0x1F;
    ep[6] = impl_->smbios_major;
    ep[7] = impl_->smbios_minor;
    ep[8] = uint8_t(largest);
    ep[9] = uint8_t(largest >> 8);
    const char* dmi = "_DMI_";
    std::copy(dmi, dmi + 5, ep.begin() + 0x10);
    ep[0x16] = uint8_t(table.size());
    ep[0x17] = uint8_t(table.size() >> 8);
    ep[0x18] = 0x20;
    ep[0x1C] = uint8_t(count);
    ep[0x1D] = uint8_t(count >> 8);
    ep[0x1E] = uint8_t(impl_->smbios_major << 4 | impl_->smbios_minor);
    uint8_t sum = 0;
    for (int i = 0x10; i < 0x1F; ++i) sum = uint8_t(sum + ep[i]);
    ep[0x15] = uint8_t(-sum);
    sum = 0;
    for (int i = 0; i < 0x1F; ++i) sum = uint8_t(sum + ep[i]);
    ep[4] = uint8_t(-sum);
    ep.insert(ep.end(), table.begin(), table.end());
    return ep;
}

std::string Machine::export_pci_dump() const {
    std::lock_guard lock(impl_->mu);
    std::string out;
    char line[128];
    for (auto& [k, f] : impl_->pci) {
        const auto& a = f.info.address;
        std::snprintf(line, sizeof line, "%02x:%02x.%x Class %04x: Device %04x:%04x (rev %02x)\n", a.bus, a.device,
                      a.function, unsigned(f.info.class_code >> 8), f.info.vendor, f.info.device, f.cfg[8]);
        out += line;
        for (unsigned row = 0; row < 256; row += 16) {
            std::snprintf(line, sizeof line, "%02x:", row);
            out += line;
            for (unsigned i = 0; i < 16; ++i) {
                std::snprintf(line, sizeof line, " %02x", f.cfg[row + i]);
                out += line;
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

namespace {

// The trigger bus a slot of the chassis sits on, or 0 when the machine file does not say.
int slot_segment(const Machine::ChassisInfo& c, int slot) {
    if (c.first_slots.empty()) return c.trigger_buses.size() == 1 ? c.trigger_buses[0] : 0;
    int bus = 0;
    for (size_t k = 0; k < c.first_slots.size(); ++k)
        if (slot >= c.first_slots[k]) bus = c.trigger_buses[k];
    return bus;
}

// The chassis whose PCI segment bridge leads to `bus`: a bridge on one of its root buses whose
// secondary-to-subordinate range holds it. 0 when none does.
int chassis_of_bus(const Machine& m, int bus) {
    const auto functions = m.pci_functions();
    for (const auto& c : m.chassis())
        for (int root : c.pci_root_buses)
            for (const auto& f : functions)
                if (f.header_type == 1 && f.address.bus == root && bus >= f.secondary && bus <= f.subordinate)
                    return c.number;
    return 0;
}

}  // namespace

std::string system_description_text(const Machine& m) {
    std::string out = "[System]\nVersion = \"2.0\"\n\n";
    auto list = [](const std::vector<int>& v) {
        std::string s = "\"";
        for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
        return s + "\"";
    };
    // Quoted so that the readers keep spaces, commas and equals signs; quotes and backslashes
    // cannot be written inside a quoted value and are left out.
    auto quote = [](const std::string& s) {
        std::string q = "\"";
        for (char c : s)
            if (c != '"' && c != '\\' && c != '\n' && c != '\r') q += c;
        return q + "\"";
    };
    for (const auto& c : m.chassis()) {
        const std::string sec = "Chassis" + std::to_string(c.number);
        out += "[" + sec + "]\n";
        out += "Vendor = " + quote(c.vendor) + "\n";
        out += "Model = " + quote(c.model) + "\n";
        out += "SerialNumber = " + quote(c.serial) + "\n";
        out += "TriggerBusList = " + list(c.trigger_buses) + "\n";
        std::vector<int> bridges;
        for (auto& b : c.trigger_bridges) bridges.push_back(b.number);
        out += "TriggerBridgeList = " + list(bridges) + "\n";
        out += "PCIRootBusList = " + list(c.pci_root_buses) + "\n\n";
        if (!c.slot1_vendor.empty() || !c.slot1_model.empty()) {
            out += "[" + sec + "Slot1]\n";
            out += "Vendor = " + quote(c.slot1_vendor) + "\n";
            out += "Model = " + quote(c.slot1_model) + "\n";
            out += "InstanceName = " + quote(c.slot1_instance) + "\n";
            out += "AddressInfo = " + quote(c.slot1_address) + "\n";
            if (const int seg = slot_segment(c, 1)) out += "TriggerBus = " + std::to_string(seg) + "\n";
            out += "\n";
        }
        // Each instrument's slot: where it sits on PCI and on which trigger bus.
        for (const auto& in : m.instruments()) {
            if (in.slot == 0 || chassis_of_bus(m, in.address.bus) != c.number) continue;
            out += "[" + sec + "Slot" + std::to_string(in.slot) + "]\n";
            out += "PCIBusNumber = " + std::to_string(in.address.bus) + "\n";
            out += "PCIDeviceNumber = " + std::to_string(in.address.device) + "\n";
            if (const int seg = slot_segment(c, in.slot)) out += "TriggerBus = " + std::to_string(seg) + "\n";
            out += "\n";
        }
        std::vector<int> mappings;
        for (auto& b : c.trigger_bridges) {
            out += "[" + sec + "TriggerBridge" + std::to_string(b.number) + "]\n";
            out += "SourceTriggerBus = " + std::to_string(b.source) + "\n";
            out += "DestinationTriggerBus = " + std::to_string(b.destination) + "\n";
            out += "LineMappingSpec = " + std::to_string(b.mapping) + "\n\n";
            if (std::find(mappings.begin(), mappings.end(), b.mapping) == mappings.end()) mappings.push_back(b.mapping);
        }
        // The chassis' bridges pass each line to the line of the same number.
        for (int mp : mappings) {
            out += "[" + sec + "LineMappingSpec" + std::to_string(mp) + "]\n";
            for (int i = 0; i < 8; ++i) out += "PXI_TRIG" + std::to_string(i) + " = \"" + std::to_string(i) + "\"\n";
            out += "\n";
        }
    }
    return out;
}

bool write_system_description(const Machine& m, const std::string& dir, std::string* error) {
    try {
        const std::string text = system_description_text(m);
        for (const char* name : {"pxisys.ini", "pxiesys.ini"}) {
            const std::string path = dir + "/" + name;
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << text;
            out.flush();
            if (!out) {
                if (error) *error = "cannot write " + path;
                return false;
            }
        }
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace qor::machine
