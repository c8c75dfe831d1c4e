/*
 * Builds the JSON form of a Machine, one function per area, and prints the merged object. Each
 * builder reads the machine on its own, so they can be called in any order or alone. An absent
 * SMBus host, GPIO block or SMBIOS structure becomes null, while lists such as PCI functions and
 * chassis stay arrays even when empty, so a script finds the same top-level keys for every
 * machine.
 */
#include "qormachine/json_view.h"

#include <cstdio>

#include "qormachine/commands.h"

namespace qor::machine::cli {

using nlohmann::json;

namespace {

// Four digits without a prefix, made for 16-bit IDs: 0x12 gives "0012".
std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

// Manufacturer, product, version and serial: the string numbers at 4..7 in types 1 and 2 alike.
json identity_strings(const std::vector<uint8_t>& t, uint8_t type) {
    auto s = smbios_strings(t, type, {4, 5, 6, 7});
    // Without a structure of this type the result is null; otherwise there is one string for each
    // of the four offsets, so the indexes below exist.
    if (s.empty()) return nullptr;
    return {{"manufacturer", s[0]}, {"product", s[1]}, {"version", s[2]}, {"serial", s[3]}};
}

}  // namespace

json pci_json(const Machine& m) {
    json out = json::array();
    for (const auto& f : m.pci_functions()) {
        json j{{"address", to_string(f.address)},
               {"id", hex4(f.vendor) + ":" + hex4(f.device)},
               {"class", f.class_code},
               {"description", f.description}};
        // The "buses" key is present only for bridges (header type 1), so readers must test for
        // it.
        if (f.header_type == 1)
            j["buses"] = {{"primary", f.primary}, {"secondary", f.secondary}, {"subordinate", f.subordinate}};
        out.push_back(std::move(j));
    }
    return out;
}

json smbus_json(const Machine& m) {
    auto base = m.smbus_io_base();
    // Without a host the whole area is null, so the EEPROM and trigger bridge are not reported
    // either.
    if (!base) return nullptr;
    json j{{"io_base", *base},
           {"busy", m.smbus_busy()},
           {"host_status", m.smbus_host_status().value_or(0)},
           {"transactions", m.smbus_transactions()}};
    // Both arms are wrapped in json because the conditional operator needs a common type.
    j["eeprom"] = m.has_eeprom() ? json(m.eeprom_contents()) : json(nullptr);
    if (m.has_trigger_bridge())
        j["bridge"] = {{"0x1C", *m.bridge_register(0x1C)}, {"0x1E", *m.bridge_register(0x1E)}};
    else
        j["bridge"] = nullptr;
    // Starting from an explicit array makes "no faults" come out as [] and not null.
    json faults = json::array();
    for (const auto& f : m.smbus_faults()) {
        faults.push_back({{"kind", to_string(f.kind)},
                          {"address", f.address ? json(*f.address) : json(nullptr)},
                          {"count", f.count},
                          {"block_count", f.block_count}});
    }
    j["faults"] = std::move(faults);
    // The last transactions as the devices saw them: enough for a script to check one request.
    constexpr size_t kLogShown = 32;
    const auto log = m.smbus_log();
    json records = json::array();
    // Starts at the last 32 records: a log of 40 begins at index 8, one of 10 at index 0. The
    // comparison comes first because the unsigned subtraction would wrap on a shorter log.
    for (size_t i = log.size() > kLogShown ? log.size() - kLogShown : 0; i < log.size(); ++i) {
        const auto& r = log[i];
        records.push_back({{"address", r.address},
                           {"kind", r.command_kind},
                           {"read", r.read},
                           {"pec", r.pec},
                           {"written", r.written},
                           {"returned", r.returned},
                           {"result", to_string(r.result)}});
    }
    j["log"] = std::move(records);
    return j;
}

std::string gpio17_words(const Machine& m) {
    // Tested first so that a machine without a GPIO block gives "" and is not mistaken for one
    // whose line is an input.
    if (!m.gpio_io_base()) return "";
    auto v = m.gpio_output(17);
    // The outer test asks whether the line is an output at all, the inner one what level it
    // drives.
    return v ? (*v ? "high" : "low") : "input";
}

json gpio_json(const Machine& m) {
    auto base = m.gpio_io_base();
    if (!base) return nullptr;
    return {{"io_base", *base}, {"line17", gpio17_words(m)}};
}

json smbios_json(const Machine& m) {
    // One copy of the table serves both lookups below.
    const auto t = m.smbios_table();
    char version[16];
    std::snprintf(version, sizeof version, "%d.%d", m.smbios_major(), m.smbios_minor());
    return {{"version", version}, {"system", identity_strings(t, 1)}, {"baseboard", identity_strings(t, 2)}};
}

json chassis_json(const Machine& m) {
    json out = json::array();
    for (const auto& c : m.chassis()) {
        out.push_back({{"number", c.number},
                       {"vendor", c.vendor},
                       {"model", c.model},
                       {"serial", c.serial},
                       {"slot1_model", c.slot1_model},
                       {"pci_root_buses", c.pci_root_buses}});
    }
    return out;
}

json machine_json(const Machine& m) {
    // The empty text for "no GPIO block" is turned into null in the object.
    const std::string g17 = gpio17_words(m);
    // nlohmann::json keeps object keys sorted, so the order written here is not the order printed.
    return {
        {"name", m.name()},
        {"pci", pci_json(m)},
        {"smbus", smbus_json(m)},
        {"gpio", gpio_json(m)},
        {"gpio17", g17.empty() ? json(nullptr) : json(g17)},
        {"smbios", smbios_json(m)},
        {"chassis", chassis_json(m)},
        {"instruments", instruments_json(m)},
    };
}

int show_json(const Machine& m, std::ostream& out) {
    // An indent of 1 puts each member on its own line, one space deeper per level.
    out << machine_json(m).dump(1) << "\n";
    return 0;
}

}  // namespace qor::machine::cli
