// The machine file: JSON with the PCI tree (bridges hold their children, bus numbers are given
// depth-first as firmware would), the SMBus, GPIO, SMBIOS, chassis and instruments.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "impl.h"
#include "qorbase/number.h"

namespace qor::machine {

namespace {

using nlohmann::json;

// Marks a fault in the machine file's content. load_machine catches it, together with the JSON
// library's own exceptions, and turns it into the error text.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw LoadError(what); }

// Accepts a JSON integer or a text holding a decimal or 0x number, since JSON itself has no hex
// literals: 16 and "0x10" both give 16. Fractions, booleans, null and negative values fail with
// `what` as the place in the file.
uint64_t number(const json& v, const std::string& what) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<int64_t>();
        if (i < 0) fail(what + ": negative number");
        return uint64_t(i);
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        const auto out = qor::base::parse_unsigned(s, qor::base::NumberForm::decimal_or_hex, UINT64_MAX);
        if (!out) fail(what + ": not a number: \"" + s + "\"");
        return *out;
    }
    fail(what + ": expected a number");
}

uint64_t number_max(const json& v, const std::string& what, uint64_t max) {
    const uint64_t n = number(v, what);
    if (n > max) fail(what + ": " + std::to_string(n) + " is out of range");
    return n;
}

// The default is returned without a range check, so it must already fit the caller's type. A key
// that is present but null is an error here, unlike in opt_string, where null counts as missing.
uint64_t opt_number(const json& o, const char* key, uint64_t dflt, uint64_t max, const std::string& where) {
    if (!o.contains(key)) return dflt;
    return number_max(o.at(key), where + "." + key, max);
}

std::string opt_string(const json& o, const char* key, const std::string& dflt = "") {
    if (!o.contains(key) || o.at(key).is_null()) return dflt;
    if (!o.at(key).is_string()) fail(std::string(key) + ": expected text");
    return o.at(key).get<std::string>();
}

// "vvvv:dddd"
std::pair<uint16_t, uint16_t> id_pair(const json& v, const std::string& what) {
    if (!v.is_string()) fail(what + ": expected \"vendor:device\"");
    const std::string s = v.get<std::string>();
    const auto colon = s.find(':');
    if (colon == std::string::npos) fail(what + ": expected \"vendor:device\"");
    return {uint16_t(number_max(json("0x" + s.substr(0, colon)), what, 0xFFFF)),
            uint16_t(number_max(json("0x" + s.substr(colon + 1)), what, 0xFFFF))};
}

PciAddress parse_bdf(const std::string& s, const std::string& what) {
    const auto at = qor::base::parse_bdf(s);
    if (!at) fail(what + ": expected \"bb:dd.f\", got \"" + s + "\"");
    return {at->bus, at->device, at->function};
}

// Configuration space is little-endian, so 0x1234 at offset 0x2C puts 0x34 at 0x2C and 0x12 at
// 0x2D. The offset is not checked; the caller must leave room for the whole value.
void put16(std::array<uint8_t, 256>& c, unsigned off, uint16_t v) {
    c[off] = uint8_t(v);
    c[off + 1] = uint8_t(v >> 8);
}
void put32(std::array<uint8_t, 256>& c, unsigned off, uint32_t v) {
    for (int i = 0; i < 4; ++i) c[off + i] = uint8_t(v >> (8 * i));
}
// Fills the write mask that runs beside the configuration bytes: a set bit is one that software
// may change. It uses the same byte order as put32, so a register and its mask line up.
void writable32(std::array<uint8_t, 256>& m, unsigned off, uint32_t mask) {
    for (int i = 0; i < 4; ++i) m[off + i] = uint8_t(mask >> (8 * i));
}

// Maps a name to the device/port type code of the PCI Express capability. build_capabilities
// shifts the result into bits 4 to 7 of the capabilities register, so a code has to fit four bits.
uint8_t port_type(const std::string& t, const std::string& what) {
    static const std::pair<const char*, uint8_t> types[] = {
        {"endpoint", 0},   {"legacy_endpoint", 1}, {"root_port", 4},   {"upstream", 5},
        {"downstream", 6}, {"pcie_to_pci", 7},     {"pci_to_pcie", 8}, {"root_endpoint", 9},
    };
    for (auto& [n, v] : types)
        if (t == n) return v;
    fail(what + ": unknown PCI Express port type \"" + t + "\"");
}

// Capabilities from 0x40 upward, linked in the order given.
void build_capabilities(PciFunction& f, const json& caps, const std::string& where) {
    auto& c = f.cfg;
    unsigned next = 0x40;
    // The chain starts at the header's capabilities pointer, 0x34. Later it moves to byte 1 of
    // each capability; the last one's link byte is left at zero, which ends the list.
    unsigned prev_link = 0x34;
    for (size_t i = 0; i < caps.size(); ++i) {
        const json& cap = caps[i];
        const std::string w = where + ".caps[" + std::to_string(i) + "]";
        const std::string id = opt_string(cap, "id");
        const unsigned at = unsigned(opt_number(cap, "offset", next, 0xFC, w));
        if (at < 0x40 || at % 4) fail(w + ": capability offset must be a multiple of 4 from 0x40");
        unsigned size = 0;
        if (id == "pcie") {
            size = 0x3C;
            if (at + size > 256) fail(w + ": does not fit");
            const uint8_t type = port_type(opt_string(cap, "type", "endpoint"), w);
            const unsigned max_width = unsigned(opt_number(cap, "max_width", 1, 32, w));
            // Without a negotiated width the link runs at its maximum. An explicit 0 describes a
            // port with nothing connected.
            const unsigned width = unsigned(opt_number(cap, "width", max_width, 32, w));
            const unsigned port = unsigned(opt_number(cap, "port", 0, 255, w));
            const bool slot = type == 4 || type == 6;
            c[at] = 0x10;
            // The low four bits are the capability version, bits 4 to 7 the port type and bit 8
            // says a slot is implemented. An endpoint gets 0x0002, a downstream port 0x0002 |
            // 0x0060 | 0x0100 = 0x0162.
            put16(c, at + 2, uint16_t(0x0002 | type << 4 | (slot ? 0x0100 : 0)));
            put32(c, at + 4, 0x00008000u | 0x1);  // role-based error reporting, 256-byte payload
            put32(c, at + 0x0C,
                  uint32_t(port) << 24 | (type == 6 || type == 4 ? 0x00100000u : 0) | max_width << 4 | 0x1);
            // Root and downstream ports also report an active data link, but only when the width
            // is not zero. Width 4 therefore reads 0x0041 on an endpoint and 0x2041 on a
            // downstream port, and an empty port reads 0x0001.
            put16(c, at + 0x12, uint16_t((width << 4) | 0x1 | ((type == 6 || type == 4) && width ? 0x2000 : 0)));
            // The physical slot number fills bits 19 to 31, which is why it is limited to 13 bits,
            // 0x1FFF.
            if (slot) put32(c, at + 0x14, uint32_t(opt_number(cap, "slot", 0, 0x1FFF, w)) << 19);
            put16(c, at + 0x08, 0x2810);
            f.writable[at + 0x08] = 0xFF;
            f.writable[at + 0x10] = 0xFF;
        } else if (id == "pm") {
            size = 8;
            c[at] = 0x01;
            put16(c, at + 2, 0x0003);
            // Only the two power state bits can be written.
            f.writable[at + 4] = 0x03;
        } else if (id == "msi") {
            size = 0x10;
            c[at] = 0x05;
            put16(c, at + 2, 0x0080);
            // Software may change the enable bit and the three bits for the number of messages
            // granted; the 64-bit address flag set above stays read-only. Because of that flag the
            // message data sits at 0x0C, after both address halves.
            f.writable[at + 2] = 0x71;
            writable32(f.writable, at + 4, 0xFFFFFFFC);
            writable32(f.writable, at + 8, 0xFFFFFFFF);
            f.writable[at + 0x0C] = 0xFF;
            f.writable[at + 0x0D] = 0xFF;
        } else if (id == "subsystem") {
            // A bridge's type-1 header has no subsystem field at 0x2C, so this capability is how a
            // bridge carries those ids.
            size = 8;
            c[at] = 0x0D;
            const auto [sv, sd] = id_pair(cap.at("value"), w + ".value");
            put16(c, at + 4, sv);
            put16(c, at + 6, sd);
        } else {
            fail(w + ": unknown capability \"" + id + "\"");
        }
        if (at + size > 256) fail(w + ": does not fit");
        // Links the previous capability, or the header pointer, to this one, then makes this one's
        // link byte the place for the next. The order in the file is the order of the chain, even
        // where explicit offsets are not ascending.
        c[prev_link] = uint8_t(at);
        prev_link = at + 1;
        next = (at + size + 3) & ~3u;
    }
    // Bit 4 of the status register tells software that the pointer at 0x34 is valid. Without it a
    // scan would not look for capabilities at all.
    if (!caps.empty()) c[0x06] |= 0x10;  // capabilities list
}

// Walks the "pci" tree by recursion and numbers the buses on the way. next_bus is the highest
// number handed out so far and is shared by all levels. If the first bridge on bus 0 holds another
// bridge, they get buses 1 and 2, and a second bridge on bus 0 gets 3.
struct PciLoader {
    Machine::Impl& m;
    unsigned next_bus = 0;

    // Loads the functions of one bus; returns the highest bus number below it.
    unsigned load_bus(uint8_t bus, const json& list, const std::string& where) {
        if (!list.is_array()) fail(where + ": expected a list of functions");
        // Marked even when the list is empty, so that load_instrument can place an instrument on a
        // bus that the tree leaves bare.
        m.bus_present[bus] = true;
        unsigned highest = bus;
        for (size_t i = 0; i < list.size(); ++i) {
            const json& j = list[i];
            const std::string w = where + "[" + std::to_string(i) + "]";
            if (!j.is_object()) fail(w + ": expected an object");
            const std::string at = opt_string(j, "dev");
            // The file gives only device and function, since the bus follows from the nesting. The
            // "0:" in front makes a full address for the shared parser, and its bus part is then
            // ignored.
            const auto dev = qor::base::parse_bdf("0:" + at);
            if (!dev) fail(w + ": \"dev\" must be \"dd.f\"");
            const PciAddress a{bus, dev->device, dev->function};
            if (m.fn(a)) fail(w + ": " + to_string(a) + " is given twice");
            PciFunction f;
            f.info.address = a;
            auto [vendor, device] = id_pair(j.at("id"), w + ".id");
            f.info.vendor = vendor;
            f.info.device = device;
            f.info.class_code =
                uint32_t(number_max(json("0x" + opt_string(j, "class", "ff0000")), w + ".class", 0xFFFFFF));
            f.info.description = opt_string(j, "description");
            f.chassis = int(opt_number(j, "chassis", 0, 64, w));
            // The presence of "children" makes a function a bridge, even with an empty list. The
            // class code has no say in it.
            const bool bridge = j.contains("children");
            f.info.header_type = bridge ? 1 : 0;
            auto& c = f.cfg;
            put16(c, 0x00, vendor);
            put16(c, 0x02, device);
            put16(c, 0x04, uint16_t(opt_number(j, "command", bridge ? 0x0007 : 0x0000, 0xFFFF, w)));
            // All eight low bits and the three low bits of the high byte of the command register
            // can be written, which covers its defined bits 0 to 10.
            f.writable[0x04] = 0xFF;
            f.writable[0x05] = 0x07;
            c[0x08] = uint8_t(opt_number(j, "rev", 0, 0xFF, w));
            // The class code is stored from its lowest byte up: 0x060400 becomes 0x00 at 0x09,
            // 0x04 at 0x0A and 0x06 at 0x0B.
            c[0x09] = uint8_t(f.info.class_code);
            c[0x0A] = uint8_t(f.info.class_code >> 8);
            c[0x0B] = uint8_t(f.info.class_code >> 16);
            c[0x0E] = f.info.header_type;
            f.writable[0x0C] = 0xFF;  // cache line size
            f.writable[0x3C] = 0xFF;  // interrupt line
            // 0 means the function uses no interrupt pin, 1 to 4 stand for INTA to INTD.
            c[0x3D] = uint8_t(opt_number(j, "int_pin", 0, 4, w));
            if (!bridge) {
                if (j.contains("subsystem")) {
                    auto [sv, sd] = id_pair(j.at("subsystem"), w + ".subsystem");
                    put16(c, 0x2C, sv);
                    put16(c, 0x2E, sd);
                }
                if (j.contains("bars")) load_bars(f, j.at("bars"), w);
            } else {
                // Only the primary bus number is known at this point. The secondary and
                // subordinate numbers follow once the function is stored and its children are
                // loaded.
                c[0x18] = bus;
                f.writable[0x18] = f.writable[0x19] = f.writable[0x1A] = f.writable[0x1B] = 0xFF;
                // Closed I/O and memory windows: base above limit.
                c[0x1C] = 0xF0;
                c[0x1D] = 0x00;
                put16(c, 0x20, 0xFFF0);
                put16(c, 0x22, 0x0000);
                put16(c, 0x24, 0xFFF1);
                put16(c, 0x26, 0x0001);
                for (unsigned o = 0x1C; o < 0x30; ++o) f.writable[o] = 0xFF;
                f.writable[0x3E] = 0xFF;
            }
            if (j.contains("caps")) build_capabilities(f, j.at("caps"), w);
            // Raw overrides come after the header, BARs and capabilities, so they win over those.
            // They change values and not write masks, and on a bridge the bytes at 0x19 and 0x1A
            // are set again further down.
            if (j.contains("config")) {
                for (auto& [k, v] : j.at("config").items()) {
                    const unsigned off = unsigned(number_max(json(k), w + ".config", 0xFF));
                    const std::string hex = v.is_string() ? v.get<std::string>() : "";
                    // The length of the text decides how many bytes are written, so leading zeros
                    // count: "0x0012" at offset 0x40 writes 0x12 at 0x40 and 0x00 at 0x41, while
                    // "0x12" writes the first byte only.
                    if (hex.size() < 4 || hex.substr(0, 2) != "0x" || hex.size() % 2)
                        fail(w + ".config." + k + ": expected \"0x\" and whole bytes of hex");
                    const unsigned n = unsigned(hex.size() - 2) / 2;
                    if (off + n > 256) fail(w + ".config." + k + ": past the end of configuration space");
                    const uint64_t val = number(json(hex), w + ".config." + k);
                    for (unsigned b = 0; b < n; ++b) c[off + b] = uint8_t(val >> (8 * b));
                }
            }
            // The map stores a copy of f, so from here on changes must go through m.fn(a). Storing
            // it before the recursion also puts the bridge in place before anything behind it.
            m.pci.emplace(Machine::Impl::key(a), f);
            if (bridge) {
                // Bus numbers are one byte, 0 to 255. Without this check the increment would wrap
                // in the cast and give a child bus the number 0.
                if (next_bus >= 255) fail(w + ": more than 256 buses");
                const uint8_t secondary = uint8_t(++next_bus);
                PciFunction& self = *m.fn(a);
                self.cfg[0x19] = secondary;
                self.cfg[0x1A] = 0xFF;  // while the buses below are numbered
                const unsigned sub = load_bus(secondary, j.at("children"), w + ".children");
                // The highest bus found below becomes the subordinate number, so the range from
                // secondary to subordinate covers every bus behind this bridge. The function is
                // looked up again because the recursion has added entries to m.pci.
                m.fn(a)->cfg[0x1A] = uint8_t(sub);
                m.fn(a)->info.primary = bus;
                m.fn(a)->info.secondary = secondary;
                m.fn(a)->info.subordinate = uint8_t(sub);
                highest = std::max(highest, sub);
            }
        }
        // Function 0 carries the multi-function bit when the device has other functions; a device
        // without function 0 would be invisible to every scan.
        for (auto& [k, f] : m.pci) {
            if (f.info.address.bus != bus || f.info.address.function == 0) continue;
            PciFunction* f0 = m.fn({bus, f.info.address.device, 0});
            if (!f0) fail(where + ": " + to_string(f.info.address) + " has no function 0");
            f0->cfg[0x0E] |= 0x80;
        }
        return highest;
    }

    // Fills the BAR registers of a type-0 header and their write masks. A fixed address bit reads
    // back as zero after software writes all ones, which is how it finds the size.
    void load_bars(PciFunction& f, const json& bars, const std::string& where) {
        for (size_t i = 0; i < bars.size(); ++i) {
            const json& b = bars[i];
            const std::string w = where + ".bars[" + std::to_string(i) + "]";
            const unsigned index = unsigned(number_max(b.at("index"), w + ".index", 5));
            const bool io = b.value("io", false);
            const bool is64 = b.value("64bit", false);
            const uint64_t base = number(b.at("base"), w + ".base");
            const uint64_t size = number(b.at("size"), w + ".size");
            // size & (size - 1) is zero only for a power of two, or for zero, which is ruled out
            // first. The minimum of 4 bytes for I/O and 16 for memory keeps the low type bits out
            // of the address.
            if (size == 0 || (size & (size - 1)) || size < (io ? 4u : 16u)) fail(w + ": size must be a power of two");
            if (base & (size - 1)) fail(w + ": base is not aligned to the size");
            // The upper half of a 64-bit address takes the following register, and there is none
            // after BAR 5.
            if (is64 && index == 5) fail(w + ": a 64-bit BAR needs two slots");
            const unsigned off = 0x10 + index * 4;
            // Bit 0 marks I/O space, bit 2 a 64-bit memory BAR and bit 3 prefetchable memory. The
            // alignment check has left these bits of the base at zero, so the OR cannot damage the
            // address.
            uint32_t low = uint32_t(base) | (io ? 1u : 0u) | (is64 ? 4u : 0u) | (b.value("prefetch", false) ? 8u : 0u);
            put32(f.cfg, off, low);
            // For a memory BAR of 0x10000 bytes the mask is 0xFFFF0000. The type bits are left
            // out, so software can read but not change them.
            writable32(f.writable, off, uint32_t(~(size - 1)) & (io ? ~3u : ~15u));
            if (is64) {
                // A 64-bit base of 0x120000000 is split into 0x20000000 plus type bits in the
                // first register and 0x00000001 in the second.
                put32(f.cfg, off + 4, uint32_t(base >> 32));
                writable32(f.writable, off + 4, uint32_t(~(size - 1) >> 32));
            }
        }
    }
};

// Dashes are dropped wherever they stand and only the number of digits is checked; a character
// that is not hex fails in number. A missing UUID gives 16 zero bytes.
std::array<uint8_t, 16> parse_uuid(const std::string& s, const std::string& what) {
    std::array<uint8_t, 16> out{};
    std::string hex;
    for (char ch : s)
        if (ch != '-') hex += ch;
    if (hex.empty()) return out;
    if (hex.size() != 32) fail(what + ": a UUID has 32 hex digits");
    for (int i = 0; i < 16; ++i) out[i] = uint8_t(number(json("0x" + hex.substr(i * 2, 2)), what));
    // SMBIOS 2.6 and later store the first three fields little-endian.
    std::reverse(out.begin(), out.begin() + 4);
    std::reverse(out.begin() + 4, out.begin() + 6);
    std::reverse(out.begin() + 6, out.begin() + 8);
    return out;
}

// Every field is optional and a missing one stays empty. A field of another type than text is an
// error.
SmbiosStrings smbios_strings(const json& j, const std::string& what) {
    if (!j.is_object()) fail(what + ": expected an object");
    SmbiosStrings s;
    s.manufacturer = opt_string(j, "manufacturer");
    s.product = opt_string(j, "product");
    s.version = opt_string(j, "version");
    s.serial = opt_string(j, "serial");
    s.sku = opt_string(j, "sku");
    s.family = opt_string(j, "family");
    s.asset_tag = opt_string(j, "asset_tag");
    s.location = opt_string(j, "location");
    s.uuid = parse_uuid(opt_string(j, "uuid"), what + ".uuid");
    return s;
}

// `to` is the last offset that may be written, not one past it. Longer text is cut off without an
// error, and text that fills the whole field has no zero after it.
void put_text(std::vector<uint8_t>& img, unsigned from, unsigned to, const std::string& s) {
    for (unsigned i = 0; from + i <= to && i < s.size(); ++i) img[from + i] = uint8_t(s[i]);
}

// A chassis EEPROM image in the maker's layout: identification bytes, vendor, model and serial
// texts, the chassis table, the rest erased; checksum over the other 254 bytes.
std::vector<uint8_t> chassis_eeprom(const Machine::ChassisInfo& c) {
    std::vector<uint8_t> img(256, 0x00);
    img[0x00] = 0x5A;
    img[0x01] = 0x31;
    img[0x03] = 0x04;
    // The three text fields lie back to back with room for 60, 40 and 14 characters. Unused bytes
    // keep the zeros the image was created with.
    put_text(img, 0x05, 0x40, c.vendor);
    put_text(img, 0x41, 0x68, c.model);
    put_text(img, 0x69, 0x76, c.serial);
    img[0x77] = 0x04;
    img[0x78] = 0x04;
    static const uint8_t table[] = {0x00, 0x01, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x03, 0x02, 0x02,
                                    0x02, 0x03, 0x02, 0x03, 0x03, 0x03, 0x02, 0x04, 0x04, 0x03, 0x02};
    // The table's 22 bytes run from 0x7B to 0x90, right up to the erased area that starts at 0x91.
    std::copy(std::begin(table), std::end(table), img.begin() + 0x7B);
    std::fill(img.begin() + 0x91, img.end(), 0xFF);
    // The checksum comes last because it depends on everything written above. It is stored low
    // byte first at 0x79 and 0x7A.
    const uint16_t sum = eeprom_checksum(img);
    img[0x79] = uint8_t(sum);
    img[0x7A] = uint8_t(sum >> 8);
    return img;
}

std::vector<int> int_list(const json& j, const std::string& what) {
    std::vector<int> out;
    if (!j.is_array()) fail(what + ": expected a list");
    for (auto& v : j) out.push_back(int(number_max(v, what, 255)));
    return out;
}

Machine::ChassisInfo load_chassis(const json& j, const std::string& w) {
    Machine::ChassisInfo c;
    c.number = int(number_max(j.at("number"), w + ".number", 64));
    // 0 is kept free because it is the value of a PCI function's "chassis" when the file gives
    // none. A chassis numbered 0 would collect all those functions.
    if (c.number < 1) fail(w + ".number: chassis are numbered from 1");
    c.vendor = opt_string(j, "vendor");
    c.model = opt_string(j, "model");
    c.serial = opt_string(j, "serial");
    if (j.contains("slot1")) {
        const json& s = j.at("slot1");
        c.slot1_vendor = opt_string(s, "vendor");
        c.slot1_model = opt_string(s, "model");
        c.slot1_instance = opt_string(s, "instance");
        c.slot1_address = opt_string(s, "address");
    }
    if (j.contains("trigger_buses")) c.trigger_buses = int_list(j.at("trigger_buses"), w + ".trigger_buses");
    if (j.contains("first_slots")) {
        c.first_slots = int_list(j.at("first_slots"), w + ".first_slots");
        // The two lists are matched by position, so trigger_buses has to be read first. Giving
        // first_slots without trigger buses fails unless it is empty.
        if (c.first_slots.size() != c.trigger_buses.size()) fail(w + ".first_slots: one per trigger bus");
    }
    if (j.contains("trigger_bridges")) {
        const json& bl = j.at("trigger_bridges");
        if (!bl.is_array()) fail(w + ".trigger_bridges: expected a list");
        for (size_t i = 0; i < bl.size(); ++i) {
            const std::string bw = w + ".trigger_bridges[" + std::to_string(i) + "]";
            Machine::ChassisInfo::Bridge b;
            b.number = int(number_max(bl[i].at("number"), bw + ".number", 255));
            b.source = int(number_max(bl[i].at("source"), bw + ".source", 255));
            b.destination = int(number_max(bl[i].at("destination"), bw + ".destination", 255));
            b.mapping = int(opt_number(bl[i], "mapping", 1, 255, bw));
            c.trigger_bridges.push_back(b);
        }
    }
    return c;
}

// Instrument BARs are 32-bit. A power-of-two size of at most 0x80000000 and a base aligned to it
// mean that the range ends at or below 4 GiB. A size of 0 fails the minimum.
InstrumentInfo::Bar instrument_bar(const json& j, const std::string& w, uint64_t min_size) {
    if (!j.is_object()) fail(w + ": expected {\"base\", \"size\"}");
    InstrumentInfo::Bar b{number_max(j.at("base"), w + ".base", 0xFFFFFFFF),
                          number_max(j.at("size"), w + ".size", 0x80000000)};
    if (b.size < min_size || (b.size & (b.size - 1)))
        fail(w + ".size: a power of two from " + std::to_string(min_size));
    if (b.base & (b.size - 1)) fail(w + ": base is not aligned to the size");
    return b;
}

InstrumentResource instrument_resource(const json& v, const std::string& w) {
    static const std::pair<const char*, InstrumentResource> kinds[] = {{"bar0", InstrumentResource::bar0},
                                                                       {"bar2", InstrumentResource::bar2},
                                                                       {"bar4", InstrumentResource::bar4},
                                                                       {"interrupt", InstrumentResource::interrupt},
                                                                       {"private", InstrumentResource::device_private}};
    const std::string s = v.is_string() ? v.get<std::string>() : "";
    for (auto& [n, k] : kinds)
        if (s == n) return k;
    fail(w + ": unknown resource \"" + s + "\"");
}

// An instrument becomes a type-0 PCI Express endpoint on its bus, with INTA and its memory BARs.
void load_instrument(Machine::Impl& m, const json& j, const std::string& w) {
    if (!j.is_object()) fail(w + ": expected an object");
    InstrumentInfo in;
    in.json = j.dump();
    in.address = parse_bdf(opt_string(j, "at"), w + ".at");
    if (!m.bus_present[in.address.bus]) fail(w + ".at: the PCI tree has no bus " + std::to_string(in.address.bus));
    if (m.fn(in.address)) fail(w + ".at: " + to_string(in.address) + " is taken");
    for (auto& other : m.instruments)
        if (other.address.bus == in.address.bus) fail(w + ".at: one instrument per bus (its devices are named by bus)");
    // As there is only one instrument per bus, function 0 must come from the PCI tree. load_bus
    // has already finished with that bus, so the multi-function bit has to be set here.
    if (in.address.function != 0) {
        PciFunction* f0 = m.fn({in.address.bus, in.address.device, 0});
        if (!f0) fail(w + ".at: " + to_string(in.address) + " has no function 0");
        f0->cfg[0x0E] |= 0x80;
    }
    in.model = opt_string(j, "model");
    in.vendor = uint16_t(opt_number(j, "vendor", kQorVendorId, 0xFFFF, w));
    in.device = uint16_t(number_max(j.at("device"), w + ".device", 0xFFFF));
    in.slot = uint8_t(number_max(j.at("slot"), w + ".slot", 31));
    in.bar0 = instrument_bar(j.at("bar0"), w + ".bar0", 16);
    in.bar2 = instrument_bar(j.at("bar2"), w + ".bar2", 16);
    if (j.contains("bar4") && !j.at("bar4").is_null()) in.bar4 = instrument_bar(j.at("bar4"), w + ".bar4", 16);
    if (j.contains("mailbox") && !j.at("mailbox").is_null()) {
        const json& mb = j.at("mailbox");
        in.mailbox_offset = uint32_t(number_max(mb.at("offset"), w + ".mailbox.offset", 0xFFFFFFFF));
        in.mailbox_length = uint32_t(number_max(mb.at("length"), w + ".mailbox.length", 0xFFFFFFFF));
        // Either value equal to kNoMailbox means there is no mailbox, and the range check is
        // skipped. Otherwise the sum is made in 64 bits, so a large offset plus length cannot wrap
        // around and pass.
        const bool absent = in.mailbox_offset == kNoMailbox || in.mailbox_length == kNoMailbox;
        if (!absent && (in.mailbox_length < 16 || uint64_t(in.mailbox_offset) + in.mailbox_length > in.bar2.size))
            fail(w + ".mailbox: 16 bytes or more, inside BAR2");
    }
    // 255 is left out because in the interrupt line register it conventionally means that no line
    // is connected.
    in.irq = uint8_t(number_max(j.at("irq"), w + ".irq", 254));
    in.latched = j.value("latched", false);
    if (j.contains("resources")) {
        const json& rl = j.at("resources");
        if (!rl.is_array()) fail(w + ".resources: expected a list");
        for (size_t i = 0; i < rl.size(); ++i)
            in.resources.push_back(instrument_resource(rl[i], w + ".resources[" + std::to_string(i) + "]"));
    } else {
        using R = InstrumentResource;
        // The default order puts a private resource after each memory BAR and the interrupt last.
        // With BAR4 it is bar0, private, bar2, private, bar4, private, interrupt.
        // function_resources reports them in this same order.
        in.resources = {R::bar0, R::device_private, R::bar2, R::device_private};
        if (in.bar4) in.resources.insert(in.resources.end(), {R::bar4, R::device_private});
        in.resources.push_back(R::interrupt);
    }
    // Covers an explicit list only in effect, since the default one adds bar4 just when it exists.
    // function_resources depends on this when it reads the BAR4 range.
    for (auto r : in.resources)
        if (r == InstrumentResource::bar4 && !in.bar4) fail(w + ".resources: names bar4, which the instrument lacks");

    PciFunction f;
    f.info.address = in.address;
    f.info.vendor = in.vendor;
    f.info.device = in.device;
    f.info.class_code = 0x118000;  // data acquisition and signal processing controller
    f.info.description = in.model;
    auto& c = f.cfg;
    put16(c, 0x00, in.vendor);
    put16(c, 0x02, in.device);
    put16(c, 0x04, 0x0006);  // memory space and bus master, as firmware leaves a device it assigned
    f.writable[0x04] = 0xFF;
    f.writable[0x05] = 0x07;
    c[0x08] = uint8_t(opt_number(j, "rev", 1, 0xFF, w));
    c[0x09] = 0x00;
    c[0x0A] = 0x80;
    c[0x0B] = 0x11;
    put16(c, 0x2C, in.vendor);
    put16(c, 0x2E, in.device);
    c[0x3C] = in.irq;
    c[0x3D] = 1;  // INTA
    f.writable[0x0C] = 0xFF;
    f.writable[0x3C] = 0xFF;
    // BAR 0, 2 and 4 go to offsets 0x10, 0x18 and 0x20. Their low bits stay zero, which marks
    // 32-bit memory that is not prefetchable; the registers in between read zero and cannot be
    // written.
    auto bar = [&](unsigned index, const InstrumentInfo::Bar& b) {
        put32(c, 0x10 + index * 4, uint32_t(b.base));
        writable32(f.writable, 0x10 + index * 4, uint32_t(~(b.size - 1)) & ~15u);
    };
    bar(0, in.bar0);
    bar(2, in.bar2);
    if (in.bar4) bar(4, *in.bar4);
    build_capabilities(
        f,
        json::array(
            {{{"id", "pcie"}, {"type", "endpoint"}, {"max_width", 4}, {"width", 4}}, {{"id", "pm"}}, {{"id", "msi"}}}),
        w);
    // The function must be stored before the next line, which moves `in` away and with it the
    // description used here.
    m.pci.emplace(Machine::Impl::key(in.address), f);
    m.instruments.push_back(std::move(in));
}

}  // namespace

// The sections are read in order of need: chassis look up PCI functions, an EEPROM looks up its
// chassis, GPIO is checked against the SMBus range and instruments need the buses. On failure the
// result is false and m may be partly filled, so it should not be used. `error` may be null.
bool load_machine(Machine::Impl& m, const std::string& text, std::string* error) {
    try {
        const json j = json::parse(text);
        if (!j.is_object()) fail("the machine file must hold an object");
        m.text = text;
        m.name = opt_string(j, "name");
        if (m.name.empty()) fail("name: missing");

        PciLoader pl{m};
        if (j.contains("pci")) pl.load_bus(0, j.at("pci"), "pci");

        if (j.contains("chassis")) {
            const json& cl = j.at("chassis");
            if (!cl.is_array()) fail("chassis: expected a list");
            for (size_t i = 0; i < cl.size(); ++i) {
                auto c = load_chassis(cl[i], "chassis[" + std::to_string(i) + "]");
                for (auto& other : m.chassis)
                    if (other.number == c.number)
                        fail("chassis: number " + std::to_string(c.number) + " is given twice");
                m.chassis.push_back(c);
            }
            // Collects the bus on which each function tagged with the chassis number sits, not the
            // bus behind it. Two tagged functions on one bus add that bus twice.
            for (auto& c : m.chassis)
                for (auto& [k, f] : m.pci)
                    if (f.chassis == c.number) c.pci_root_buses.push_back(f.info.address.bus);
        }

        if (j.contains("smbus")) {
            const json& s = j.at("smbus");
            const PciAddress host = parse_bdf(opt_string(s, "host"), "smbus.host");
            PciFunction* hf = m.fn(host);
            if (!hf) fail("smbus.host: no PCI function " + to_string(host));
            const uint64_t base = number_max(s.at("base"), "smbus.base", 0xFFE0);
            // The host decodes 32 bytes, so its base must be a multiple of that. Zero is refused
            // because a BAR of zero means no address was assigned.
            if (base % 32 || base == 0) fail("smbus.base: must be a non-zero multiple of 32");
            m.smbus_base = uint16_t(base);
            m.has_smbus = true;
            // SMB_BASE (BAR 4, offset 0x20) decodes 32 bytes of I/O; HOSTC (0x40) has the host enabled.
            put32(hf->cfg, 0x20, uint32_t(base) | 1);
            writable32(hf->writable, 0x20, 0xFFE0);
            hf->cfg[0x40] = 0x01;
            // Turns on I/O decoding in the command register; without it the BAR set above would
            // have no effect on a PCI function.
            hf->cfg[0x04] |= 0x01;
            // Takes the address of the device list, not its contents, and is therefore created
            // before the loop below has added any device.
            m.smbus = std::make_unique<SmbusHost>(&m.clock, &m.smbus_devices);
            if (s.contains("devices")) {
                const json& dl = s.at("devices");
                for (size_t i = 0; i < dl.size(); ++i) {
                    const json& d = dl[i];
                    const std::string w = "smbus.devices[" + std::to_string(i) + "]";
                    const std::string type = opt_string(d, "type");
                    const uint8_t addr = uint8_t(number_max(d.at("address"), w + ".address", 0x7F));
                    for (auto& other : m.smbus_devices)
                        if (other->address() == addr) fail(w + ": address " + std::to_string(addr) + " is taken");
                    if (type == "eeprom") {
                        std::vector<uint8_t> img;
                        if (d.contains("image")) {
                            std::string hex;
                            for (char ch : d.at("image").get<std::string>())
                                if (!std::isspace(static_cast<unsigned char>(ch))) hex += ch;
                            if (hex.size() != 512) fail(w + ".image: 256 bytes as 512 hex digits");
                            for (int b = 0; b < 256; ++b)
                                img.push_back(uint8_t(number(json("0x" + hex.substr(b * 2, 2)), w + ".image")));
                        } else {
                            // Without an image the EEPROM is made from a chassis of this file,
                            // number 1 by default. This works only because the chassis section has
                            // been read before.
                            const int cn = int(opt_number(d, "chassis", 1, 64, w));
                            auto it = std::find_if(m.chassis.begin(), m.chassis.end(),
                                                   [&](auto& c) { return c.number == cn; });
                            if (it == m.chassis.end()) fail(w + ".chassis: no chassis " + std::to_string(cn));
                            img = chassis_eeprom(*it);
                        }
                        // Flipping the low checksum byte is sure to change it, so an image whose
                        // sum was right no longer matches. It applies to images given in the file
                        // as well as to made ones.
                        if (opt_string(d, "checksum", "valid") == "invalid") img[0x79] ^= 0xFF;
                        auto dev = std::make_unique<EepromDevice>(addr, img);
                        // m.smbus_devices owns the device and m.eeprom only points to it, so the
                        // pointer is taken before the move. With several EEPROMs it refers to the
                        // last one; m.bridge below works the same way.
                        m.eeprom = dev.get();
                        m.smbus_devices.push_back(std::move(dev));
                    } else if (type == "trigger_bridge") {
                        auto dev = std::make_unique<TriggerBridgeDevice>(
                            addr, uint16_t(opt_number(d, "reg_1c", 0xFF00, 0xFFFF, w)),
                            uint16_t(opt_number(d, "reg_1e", 0xFF00, 0xFFFF, w)));
                        m.bridge = dev.get();
                        m.smbus_devices.push_back(std::move(dev));
                    } else {
                        fail(w + ".type: unknown SMBus device \"" + type + "\"");
                    }
                }
            }
        }

        if (j.contains("gpio") && !j.at("gpio").is_null()) {
            const json& g = j.at("gpio");
            const PciAddress at = parse_bdf(opt_string(g, "at"), "gpio.at");
            PciFunction* f = m.fn(at);
            if (!f) fail("gpio.at: no PCI function " + to_string(at));
            // The file names the register that holds the GPIO base, and the limit of 0xFC leaves
            // room for its four bytes.
            const unsigned reg = unsigned(number_max(g.at("register"), "gpio.register", 0xFC));
            const uint64_t base = number_max(g.at("base"), "gpio.base", 0xFFC0);
            if (base % 64 || base == 0) fail("gpio.base: must be a non-zero multiple of 64");
            // The ranges overlap when each starts before the other ends. With the SMBus at 0x0400
            // to 0x041F, a GPIO base of 0x0400 fails, while 0x03C0 and 0x0440 just fit on either
            // side.
            if (m.has_smbus && base < m.smbus_base + 32u && m.smbus_base < base + 64)
                fail("gpio.base: overlaps the SMBus host");
            put32(f->cfg, reg, uint32_t(base) | 1);
            m.has_gpio = true;
            m.gpio.base = uint16_t(base);
            m.gpio.regs[0] = uint32_t(opt_number(g, "use_select", 0, 0xFFFFFFFF, "gpio"));
            m.gpio.regs[1] = uint32_t(opt_number(g, "io_select", 0xFFFFFFFF, 0xFFFFFFFF, "gpio"));
            m.gpio.inputs = uint32_t(opt_number(g, "inputs", 0, 0xFFFFFFFF, "gpio"));
        }

        if (j.contains("smbios")) {
            const json& s = j.at("smbios");
            const std::string ver = opt_string(s, "version", "2.7");
            unsigned major = 0, minor = 0;
            // Both numbers must be there, so "2" alone fails, and 2.0 to 2.8 are accepted.
            if (std::sscanf(ver.c_str(), "%u.%u", &major, &minor) != 2 || major != 2 || minor > 8)
                fail("smbios.version: this machine builds 2.x tables");
            m.smbios_major = uint8_t(major);
            m.smbios_minor = uint8_t(minor);
            // A missing or null section leaves its table out altogether, whereas an empty object
            // keeps the table with empty strings.
            m.has_type1 = s.contains("system") && !s.at("system").is_null();
            m.has_type2 = s.contains("baseboard") && !s.at("baseboard").is_null();
            if (m.has_type1) m.system = smbios_strings(s.at("system"), "smbios.system");
            if (m.has_type2) m.board = smbios_strings(s.at("baseboard"), "smbios.baseboard");
        } else {
            m.has_type1 = m.has_type2 = false;
        }

        if (j.contains("instruments")) {
            const json& il = j.at("instruments");
            if (!il.is_array()) fail("instruments: expected a list");
            for (size_t i = 0; i < il.size(); ++i) load_instrument(m, il[i], "instruments[" + std::to_string(i) + "]");
        }
        return true;
    } catch (const LoadError& e) {
        if (error) *error = e.what();
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
    }
    return false;
}

}  // namespace qor::machine
