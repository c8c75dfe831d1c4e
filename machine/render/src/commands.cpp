/*
 * Turns the state of one machine into text for a person, or into dump files on disk. The text
 * commands only read the machine and write to the given stream, so they return 0 even when a
 * device is absent; the export commands can return 1, because both end in write_file, which checks
 * its stream. show takes its SMBIOS names from smbios_strings, which walks the raw table, and its
 * GPIO wording from the JSON view. bridges hands two register values to bridge_picture, which
 * needs no machine and so draws any pair of values.
 */
#include "qormachine/commands.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "qormachine/json_view.h"
#include "qorpxi/trigger_bridge.h"

namespace qor::machine::cli {

namespace {

// digits is a minimum width, not a limit: hex(0x1c, 4) gives "0x001c", and a width of 0 means no
// padding. Callers that want bare digits cut the prefix with substr(2).
std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

}  // namespace

std::vector<std::string> smbios_strings(const std::vector<uint8_t>& t, uint8_t type,
                                        std::initializer_list<unsigned> offsets) {
    // A structure opens with a four-byte header (type, length, two-byte handle), so the walk stops
    // once fewer than four bytes are left.
    for (size_t p = 0; p + 4 <= t.size();) {
        const size_t len = t[p + 1];
        std::vector<std::string> set;
        // The length byte covers the header and the fields but not the strings, which start right
        // behind them.
        size_t q = p + len;
        while (q < t.size() && t[q] != 0) {
            std::string s;
            while (q < t.size() && t[q]) s += char(t[q++]);
            set.push_back(s);
            ++q;
        }
        // An extra zero byte closes the string set. After at least one string a single step passes
        // it; a set without strings is two zero bytes, so both must be skipped. These steps also
        // move the walk forward when the length byte is 0.
        if (set.empty()) ++q;
        ++q;
        if (t[p] == type) {
            std::vector<std::string> out;
            for (unsigned off : offsets) {
                // Bytes from len on belong to the strings, so a field that a short structure lacks
                // counts as number 0. String numbers start at 1: a field holding 2 picks set[1].
                const unsigned n = off < len ? t[p + off] : 0;
                out.push_back(n && n <= set.size() ? set[n - 1] : "");
            }
            // The first match ends the walk, with one entry per requested offset, blank or not;
            // show relies on that when it indexes 0 to 3.
            return out;
        }
        p = q;
    }
    return {};
}

std::string bridge_picture(uint16_t reg_1c, uint16_t reg_1e) {
    std::ostringstream out;
    out << "register 0x1C = " << hex(reg_1c, 4) << "   (bridge 0, segments 1-2)\n";
    out << "register 0x1E = " << hex(reg_1e, 4) << "   (bridge 1, segments 2-3)\n\n";
    out << "  line   seg 1              seg 2              seg 3\n";
    const auto drivers = trigger_drivers_of(reg_1c, reg_1e);
    const uint16_t regs[2] = {reg_1c, reg_1e};
    for (int line = 0; line < 8; ++line) {
        out << "    " << line << "      o";
        for (int b = 0; b < 2; ++b) {
            // Bridge b joins segments b + 1 and b + 2, so its arrow is drawn between those two
            // columns. The three alternatives have equal width, which keeps the columns aligned.
            const qor::trig::BridgeLine l{regs[b], qor::trig::Line(line)};
            out << (l.drives_down() ? " <<<<<<<<<<<<<<<< o"
                    : l.drives_up() ? " >>>>>>>>>>>>>>>> o"
                                    : "                  o");
        }
        std::string note;
        for (auto& d : drivers) {
            // One driver on a segment is normal; only two or more make a conflict. Drivers 1 and 3
            // on segment 2 read "CONFLICT: segment 2 driven by segments 1 and 3".
            if (d.line != line || d.drivers.size() < 2) continue;
            note += "   CONFLICT: segment " + std::to_string(d.segment) + " driven by segments";
            for (size_t i = 0; i < d.drivers.size(); ++i) note += (i ? " and " : " ") + std::to_string(d.drivers[i]);
        }
        out << note << "\n";
    }
    out << "\n  >>> drives toward the higher segment, <<< toward the lower; blank: not passed\n";
    return out.str();
}

int show(const Machine& m, std::ostream& out) {
    out << "machine " << m.name() << "\n\nPCI\n";
    for (auto& f : m.pci_functions()) {
        out << "  " << to_string(f.address) << "  " << hex(f.vendor, 4).substr(2) << ":" << hex(f.device, 4).substr(2)
            << "  class " << hex(f.class_code, 6).substr(2);
        // Only PCI-to-PCI bridges, header type 1, carry the three bus numbers.
        if (f.header_type == 1)
            out << "  buses " << int(f.primary) << " -> " << int(f.secondary) << ".." << int(f.subordinate);
        if (!f.description.empty()) out << "  " << f.description;
        out << "\n";
    }
    out << "\nSMBus host";
    if (auto b = m.smbus_io_base())
        out << " at I/O " << hex(*b, 4) << (m.smbus_busy() ? " (busy)" : " (idle)") << "\n";
    else
        out << ": none\n";
    if (m.has_eeprom()) {
        // The checksum is stored low byte first: 0x34 at 0x79 and 0x12 at 0x7A print as 0x1234.
        const auto img = m.eeprom_contents();
        // Addresses in their 7-bit form, as fault injection takes them; the 8-bit form beside it.
        out << "  EEPROM at 0x52 (0xa4 as an 8-bit address): checksum " << hex(unsigned(img[0x79] | img[0x7A] << 8), 4)
            << (eeprom_checksum_valid(img) ? " (valid)" : " (INVALID)") << "\n";
    }
    if (m.has_trigger_bridge())
        out << "  trigger bridge at 0x2c (0x58 as an 8-bit address): 0x1C = " << hex(*m.bridge_register(0x1C), 4)
            << ", 0x1E = " << hex(*m.bridge_register(0x1E), 4) << "\n";
    // A fault without an address matches any device, and a count of 0 stands for no limit.
    for (auto& f : m.smbus_faults()) {
        out << "  fault armed: " << to_string(f.kind) << " at "
            << (f.address ? hex(*f.address, 2) : std::string("any address"))
            << (f.count ? " for " + std::to_string(f.count) + " transaction(s)" : std::string(" until cleared"))
            << "\n";
    }
    out << "\nGPIO";
    if (auto g = m.gpio_io_base()) {
        const std::string line = gpio17_words(m);
        out << " at I/O " << hex(*g, 4) << "\n  GPIO 17: " << (line == "input" ? line : "output, " + line) << "\n";
    } else {
        out << ": none\n";
    }
    const auto t = m.smbios_table();
    auto sys = smbios_strings(t, 1, {4, 5, 6, 7});
    auto board = smbios_strings(t, 2, {4, 5, 6, 7});
    out << "\nSMBIOS " << int(m.smbios_major()) << "." << int(m.smbios_minor()) << "\n";
    // Either empty or exactly four strings, so this one test covers all four indexes.
    if (!sys.empty())
        out << "  system: " << sys[0] << " / " << sys[1] << " / version " << sys[2] << " / serial " << sys[3] << "\n";
    if (!board.empty())
        out << "  baseboard: " << board[0] << " / " << board[1] << " / version " << board[2] << " / serial " << board[3]
            << "\n";
    out << "\nChassis\n";
    for (auto& c : m.chassis()) {
        out << "  " << c.number << ": " << c.vendor << " " << c.model << " serial " << c.serial
            << ", slot 1: " << c.slot1_model << ", PCI root buses";
        for (int b : c.pci_root_buses) out << " " << b;
        out << "\n";
    }
    out << "\nInstruments\n";
    for (auto& in : m.instruments()) {
        out << "  " << to_string(in.address) << "  " << hex(in.vendor, 4).substr(2) << ":"
            << hex(in.device, 4).substr(2) << "  " << in.model << "  slot " << int(in.slot) << "  irq " << int(in.irq)
            << "  mailbox ";
        // Either value being kNoMailbox is enough to mean there is no mailbox.
        if (in.mailbox_offset == kNoMailbox || in.mailbox_length == kNoMailbox)
            out << "none";
        else
            out << in.mailbox_length << " bytes at BAR2+" << hex(in.mailbox_offset, 0);
        out << "  window ";
        if (in.bar4)
            out << in.bar4->size << " bytes at " << hex(unsigned(in.bar4->base), 8);
        else
            out << "none";
        out << "\n    resources:";
        for (auto r : in.resources) out << " " << to_string(r);
        out << "\n";
    }
    if (m.instruments().empty()) out << "  none\n";
    return 0;
}

int bridges(const Machine& m, std::ostream& out) {
    // Must come before the registers are dereferenced. A machine without the device is a valid
    // answer, hence 0.
    if (!m.has_trigger_bridge()) {
        out << "machine " << m.name() << " has no trigger-bridge device\n";
        return 0;
    }
    out << bridge_picture(*m.bridge_register(0x1C), *m.bridge_register(0x1E));
    return 0;
}

int write_file(const std::string& file, const char* data, size_t size, std::ostream& err) {
    // Binary mode keeps Windows from turning line feeds into CR LF, which would corrupt the SMBIOS
    // bytes.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(data, std::streamsize(size));
    // Flushing first brings buffered write errors into the stream state. A failed open also leaves
    // that state bad, so the one test below covers open, write and flush.
    f.flush();
    if (!f) {
        err << "cannot write " << file << "\n";
        return 1;
    }
    return 0;
}

int export_pci(const Machine& m, const std::string& file, std::ostream& err) {
    const std::string text = m.export_pci_dump();
    return write_file(file, text.data(), text.size(), err);
}

int export_smbios(const Machine& m, const std::string& file, std::ostream& err) {
    const auto bytes = m.export_smbios_dump();
    return write_file(file, reinterpret_cast<const char*>(bytes.data()), bytes.size(), err);
}

}  // namespace qor::machine::cli
