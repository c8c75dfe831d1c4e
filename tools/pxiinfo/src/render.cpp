/*
 * Turns the report's JSON into the plain text shown in a terminal and placed in the web page.
 * render_text walks the report from the enumeration through each chassis to the instruments, and
 * hands the larger sections to helpers that write to the same stream. Parts that could not be read
 * carry an "error" string, and mostly appear as a "not read" line while the rest of the report
 * continues. Nothing here reads hardware or changes the report.
 */
#include "render.h"

#include <cstdio>
#include <sstream>

namespace qor::pxiinfo {
namespace {

// Absent, null and non-string values all give an empty text. The contains test must come first,
// because operator[] on a const object does not allow a key that is absent.
std::string str(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Strings go in without their JSON quotes and other values as JSON writes them, so [1, 2] becomes
// "1, 2".
std::string join(const Json& list, const char* sep = ", ") {
    std::string s;
    for (const auto& v : list) s += (s.empty() ? "" : sep) + (v.is_string() ? v.get<std::string>() : v.dump());
    return s;
}

std::string hex_bytes(const Json& list) {
    std::string s;
    // Room for two digits and the terminating zero of a byte value; [0, 171] gives "00 AB".
    char b[4];
    for (const auto& v : list) {
        std::snprintf(b, sizeof b, "%02X", v.get<unsigned>());
        s += (s.empty() ? "" : " ") + std::string(b);
    }
    return s;
}

// An "error" key holding null means success, so the type is tested and not just the presence of
// the key.
bool has_error(const Json& j) { return j.is_object() && j.contains("error") && j["error"].is_string(); }

void eeprom(std::ostream& o, const Json& e) {
    o << "      chassis EEPROM: vendor \"" << str(e, "vendor") << "\", model \"" << str(e, "model") << "\", serial \""
      << str(e, "serial") << "\"\n";
    o << "        identification " << hex_bytes(e["identification"]) << "; bytes 0x77-0x78 "
      << hex_bytes(Json::array({e["byte_0x77"], e["byte_0x78"]})) << "; chassis table " << hex_bytes(e["chassis_table"])
      << "\n";
    o << "        checksum " << str(e, "checksum_stored") << " stored, " << str(e, "checksum_computed")
      << " computed: " << (e["checksum_valid"].get<bool>() ? "valid" : "INVALID") << "\n";
}

// An error on the whole group and an error on one module are separate: either is printed, and
// whatever else was read still follows.
void modules(std::ostream& o, const Json& sm) {
    o << "  System modules (" << str(sm, "vendor") << " " << str(sm, "model") << ", driver "
      << (str(sm, "library").empty() ? "none registered" : str(sm, "library")) << ")\n";
    if (has_error(sm)) o << "    not read: " << str(sm, "error") << "\n";
    for (const auto& m : sm.value("modules", Json::array())) {
        o << "    " << str(m, "name") << " at " << str(m, "address") << "\n";
        if (has_error(m)) o << "      not read: " << str(m, "error") << "\n";
        if (m.contains("information") && !m["information"].empty()) {
            // Four fields a line, so that the report stays readable in a terminal.
            int n = 0;
            // n counts the fields written: the first gets the heading, every fourth after it a new
            // line, the others a comma. Ten fields make lines of four, four and two.
            for (const auto& [k, v] : m["information"].items())
                o << (n % 4 == 0 ? (n ? "\n             " : "      links: ") : ", ") << k << "=" << v.dump(), ++n;
            o << "\n";
        }
        if (m.contains("eeprom")) eeprom(o, m["eeprom"]);
        if (m.contains("eeprom_error")) o << "      chassis EEPROM not read: " << str(m, "eeprom_error") << "\n";
    }
}

// The bridges and the lines are read separately, so a bridge error does not suppress the table.
// Bridges that are not an object print nothing at all, while an error on the trigger part ends the
// section before its segments are used.
void trigger(std::ostream& o, const Json& c) {
    const Json& b = c["bridges"];
    if (b.is_object()) {
        if (has_error(b))
            o << "  Trigger bridges: not read: " << str(b, "error") << "\n";
        else
            o << "  Trigger bridges (read over SMBus): 0x1C = " << str(b, "register_0x1C")
              << ", 0x1E = " << str(b, "register_0x1E") << "\n";
    }
    const Json& t = c["trigger"];
    o << "  Trigger lines (" << (t["manager"].is_string() ? t["manager"].get<std::string>() : "no trigger manager")
      << ")\n";
    if (has_error(t)) {
        o << "    not read: " << str(t, "error") << "\n";
        return;
    }
    char row[256];
    // The widths here must match those of the row format below, or the headings no longer stand
    // over their columns.
    std::snprintf(row, sizeof row, "    %-4s %-5s %-13s %-24s %-8s %s\n", "SEG", "LINE", "STATE", "OWNER", "SOURCE",
                  "DRIVEN BY");
    o << row;
    for (const auto& seg : t["segments"])
        for (const auto& l : seg["lines"]) {
            // One unreadable line takes its error in place of the columns, and the table goes on;
            // the fields used below are not touched for it.
            if (has_error(l)) {
                o << "    " << seg["segment"].get<int>() << "    " << l["line"].get<int>() << "     " << str(l, "error")
                  << "\n";
                continue;
            }
            std::string source = l["source"].is_object() ? std::to_string(l["source"]["segment"].get<int>()) + ":" +
                                                               std::to_string(l["source"]["line"].get<int>())
                                                         : "";
            std::string driven;
            if (l.contains("driven_by")) {
                // The word "segment" is written once, so drivers 1 and 3 give "segment 1, 3".
                for (const auto& d : l["driven_by"]) driven += (driven.empty() ? "segment " : ", ") + d.dump();
                if (l.value("two_drivers", false)) driven += "  TWO DRIVERS";
                if (l.value("driven_no_owner", false)) driven += "  driven, no owner";
            }
            std::snprintf(row, sizeof row, "    %-4d %-5d %-13s %-24s %-8s %s", seg["segment"].get<int>(),
                          l["line"].get<int>(), str(l, "state").c_str(), str(l, "owner").c_str(), source.c_str(),
                          driven.c_str());
            // The padded columns leave blanks at the end when nothing drives the line, and these
            // are cut off. The segment number is always there, so the search finds a character.
            // The newline is added afterwards, so it survives even if snprintf had to shorten the
            // row.
            std::string r = row;
            o << r.erase(r.find_last_not_of(' ') + 1) << "\n";
        }
}

void instruments(std::ostream& o, const Json& in) {
    o << "\nInstruments (" << str(in, "library") << ")\n";
    if (has_error(in)) o << "  not read: " << str(in, "error") << "\n";
    const Json& visa = in["visa"];
    if (has_error(visa))
        o << "  VISA: " << str(visa, "error") << "\n";
    else
        o << "  VISA library: " << str(visa, "library") << "\n";
    const Json& list = in.value("modules", Json::array());
    // "none" is a finding, so it is withheld when the list is empty because reading failed.
    if (list.empty() && !has_error(in)) o << "  none\n";
    for (const auto& m : list) {
        if (has_error(m)) {
            o << "  not read: " << str(m, "error") << "\n";
            continue;
        }
        o << "  " << str(m, "name") << ": " << str(m, "resource") << "  bus " << m["bus"].dump() << ", slot "
          << m["slot"].dump() << ", device " << str(m, "device") << "\n";
        const Json& v = m["visa"];
        // VISA details are optional for an instrument, and so is its register window; without them
        // only the line above is printed.
        if (v.is_object()) {
            if (has_error(v))
                o << "    VISA: " << str(v, "error") << "\n";
            else if (v["window"].is_object())
                o << "    register window: BAR" << v["window"]["bar"].dump() << " at " << str(v["window"], "base")
                  << ", " << v["window"]["size"].dump() << " bytes\n";
        }
    }
}

}  // namespace

// The report must hold "enumeration", "chassis" and "instruments", as they are taken from a const
// object without a test. Texts fetched through str may be absent and then show as empty.
std::string render_text(const Json& r) {
    std::ostringstream o;
    o << "PXI system report of " << str(r, "root") << "\n\n";
    const Json& e = r["enumeration"];
    o << "Chassis enumeration (" << str(e, "library") << ")\n";
    if (has_error(e)) o << "  not read: " << str(e, "error") << "\n";
    for (const auto& m : e.value("models", Json::array())) {
        if (has_error(m)) continue;
        if (m["count"].get<int>() == 0) continue;
        o << "  " << str(m, "model") << ": " << m["count"].get<int>() << " chassis";
        for (const auto& c : m["chassis"])
            o << "; #" << c["index"].get<int>() << " on root bus " << join(c["root_buses"]);
        o << "\n";
    }
    for (const auto& c : r["chassis"]) {
        o << "\nChassis " << c["number"].get<int>() << ": " << str(c, "vendor") << " " << str(c, "model") << ", serial "
          << str(c, "serial") << "\n";
        o << "  trigger buses " << join(c["trigger_buses"]) << "; PCI root buses " << join(c["pci_root_buses"]) << "\n";
        const Json& s = c["slot1"];
        // Slot 1 is mentioned only when its model is known; a null or empty entry leaves the line
        // out.
        if (!str(s, "model").empty())
            o << "  slot 1: " << str(s, "vendor") << " " << str(s, "model") << " (" << str(s, "instance") << ", "
              << str(s, "address") << ")\n";
        modules(o, c["system_modules"]);
        trigger(o, c);
    }
    if (r["chassis"].empty()) o << "\nNo chassis in the PXI system description (pxisys.ini)\n";
    instruments(o, r["instruments"]);
    return o.str();
}

}  // namespace qor::pxiinfo
