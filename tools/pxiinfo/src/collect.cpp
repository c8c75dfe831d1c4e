/*
 * Builds the pxiinfo report as one JSON tree from the PXI system description, the chassis, system
 * module and peripheral libraries, the trigger managers and VISA. collect_report drives it:
 * enumeration and instruments are read first, then one entry per described chassis, and last the
 * enumerated chassis are matched to the described ones, which needs both lists. Within a chassis,
 * the system module pass also reads the bridge registers, and these are later laid over the lines
 * read from the trigger manager. A library or call that fails leaves an "error" text in its own
 * branch, so the rest of the report is still filled in.
 */
#include "collect.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "bridges.h"
#include "deliverables.h"
#include "qorbase/root.h"
#include "qorpxi/chassis_bridges.h"
#include "qorpxi/sysmodule_binding.h"
#include "qorpxi/trigger_args.h"
#include "qorpxi/trigger_bridge.h"
#include "qorpxi/trigger_text.h"
#include "slots.h"
#include "visa.h"

namespace qor::pxiinfo {
namespace {

// The highest chassis number looked up in the description. Both loops over it skip numbers without
// a Vendor, so gaps in the numbering are fine.
constexpr int kMaxChassisNumber = 64;
constexpr int kBridgeAddress = qor::trig::kBridgeAddress;  // the 8-bit form, as the SMBus operation takes it
// The order matters: the first is reported as register_0x1C and the second as register_0x1E, and
// drivers_of takes them in that order.
constexpr int kBridge0Register = qor::trig::kBridgeRegister[0], kBridge1Register = qor::trig::kBridgeRegister[1];
// The enumeration library is asked model by model, so a model absent here does not appear under
// "enumeration", even if the description lists such a chassis.
const char* const kChassisModels[] = {"KQV11", "KQV11A", "LQV11", "KQV20", "KQV20A", "LQV05"};

const char* sm_status_name(int32_t status) {
    switch (status) {
    case SM_ERROR_OPERATION: return "SM_ERROR_OPERATION";
    case SM_ERROR_INVALID_PARAMETER: return "SM_ERROR_INVALID_PARAMETER";
    case SM_ERROR_CHECKSUM: return "SM_ERROR_CHECKSUM";
    case SM_ERROR_NO_DRIVER: return "SM_ERROR_NO_DRIVER";
    case SM_ERROR_INTERNAL: return "SM_ERROR_INTERNAL";
    case SM_ERROR_MUTEX: return "SM_ERROR_MUTEX";
    case SM_ERROR_MUTEX_TIMEOUT: return "SM_ERROR_MUTEX_TIMEOUT";
    case SM_ERROR_TIMEOUT: return "SM_ERROR_TIMEOUT";
    case SM_ERROR_DEVICE: return "SM_ERROR_DEVICE";
    case SM_ERROR_BUSY: return "SM_ERROR_BUSY";
    case SM_ERROR_TRANSACTION_FAILED: return "SM_ERROR_TRANSACTION_FAILED";
    default: return "unknown status";
    }
}

// The number stays in the text because all unlisted codes share the name "unknown status".
std::string sm_failure(const char* call, int32_t status) {
    return std::string(call) + " failed: " + sm_status_name(status) + " (" + std::to_string(status) + ")";
}

// Used for both OpenChassis and GetLineInformation failures. Callers append the number, so a code
// that falls to "refused" can still be told apart.
const char* trigger_status_text(int32_t status) {
    switch (status) {
    case -1: return "the call did not complete";
    case -2: return "chassis not supported";
    case -3: return "invalid request";
    case -8: return "session closed or chassis faulted";
    default: return "refused";
    }
}

// Keeps the low 16 bits and pads to four digits: 0x1A becomes "0x001A". That is six characters and
// the terminator, within the eight-byte buffer. add_hardware_drivers parses this text back, so it
// must stay hexadecimal.
std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFF);
    return buf;
}

// One value of the PXI system description (pxisys.ini in the Windows folder), as the trigger
// managers read it.
std::string ini(const std::string& section, const char* key) { return trigtext::described_value(section, key); }

// Reads a comma-separated list of decimal numbers: "1,2,3" gives [1,2,3] and an empty text gives
// an empty array.
Json number_list(const std::string& text) {
    Json list = Json::array();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 10);
        // strtol leaves end at the start when it finds no digits, so empty or non-numeric items
        // are dropped: "1,,x,4" gives [1,4].
        if (end != item.c_str()) list.push_back(v);
    }
    return list;
}

// Asks the chassis library how many chassis of each known model it counts and which PCI root buses
// each has. A model whose count fails gets only an "error" and no "chassis" key, which
// name_enumerated_chassis tests for.
Json enumeration() {
    Json out;
    out["library"] = kChassisDll;
    const ChassisEnumApi& api = chassis_enum_api();
    if (!api.error.empty()) {
        out["error"] = api.error;
        return out;
    }
    out["error"] = nullptr;
    Json models = Json::array();
    for (const char* model : kChassisModels) {
        Json m;
        m["model"] = model;
        uint32_t count = 0;
        const int32_t st = api.get_count(kVendor, model, &count);
        if (st != 0) {
            m["error"] = "PXISA_Chassis_GetCount failed (" + std::to_string(st) + ")";
            models.push_back(m);
            continue;
        }
        m["count"] = count;
        // These two models are asked for two root buses, the others for one.
        // name_enumerated_chassis compares the whole list with the description, so the number
        // asked for decides whether a chassis can match.
        const int roots = (std::string(model) == "KQV20" || std::string(model) == "KQV20A") ? 2 : 1;
        Json chassis = Json::array();
        // Chassis indexes and root bus numbers both start at 1 in these calls.
        for (uint32_t c = 1; c <= count; ++c) {
            Json buses = Json::array();
            for (int r = 1; r <= roots; ++r) {
                uint32_t bus = 0;
                // A root bus that cannot be read is left out, so the list may be shorter than
                // roots, or empty.
                if (api.root_bus(kVendor, model, r, int32_t(c), &bus) == 0) buses.push_back(bus);
            }
            chassis.push_back({{"index", c}, {"root_buses", buses}});
        }
        m["chassis"] = chassis;
        models.push_back(m);
    }
    out["models"] = models;
    return out;
}

// Which described chassis each enumerated one is: the one with the same PCI root buses. The
// enumeration counts by PCI topology, which a KQV20 and a KQV20A share, so one chassis can be
// counted under both models; it is counted under the model the description gives it.
void name_enumerated_chassis(Json& enumeration, const Json& described) {
    // The key is absent when the chassis library did not bind; there is nothing to match then.
    if (!enumeration.contains("models")) return;
    for (auto& m : enumeration["models"]) {
        if (!m.contains("chassis")) continue;
        int counted = 0;
        for (auto& e : m["chassis"]) {
            e["chassis_number"] = nullptr;
            e["described_as"] = nullptr;
            // An empty bus list is never matched, otherwise a chassis whose buses could not be
            // read would pair with a described one that lists none.
            for (const auto& c : described)
                if (!e["root_buses"].empty() && c["pci_root_buses"] == e["root_buses"]) {
                    e["chassis_number"] = c["number"];
                    if (c["model"] != m["model"]) e["described_as"] = c["model"];
                }
            // A chassis the description gives to another model is not counted here. For example, a
            // KQV20A also enumerated as KQV20 gets described_as "KQV20A" under KQV20 and adds
            // nothing there, but adds one under KQV20A. A chassis that matches no description is
            // still counted.
            if (e["described_as"].is_null()) ++counted;
        }
        m["counted"] = counted;
    }
}

// The bridge registers, read from the hardware over the module's SMBus.
Json read_bridges(const sysmodule::Entries& e, const std::string& name, const std::string& address) {
    Json out;
    for (int reg : {kBridge0Register, kBridge1Register}) {
        uint8_t rd[SMBUS_BLOCK_MAX] = {};
        int32_t count = 0;
        const int32_t st = e.smbus_operation(name.c_str(), address.c_str(), SMBUS_READ_WORD, kBridgeAddress, reg, 0, 0,
                                             nullptr, &count, rd);
        if (st != SM_SUCCESS) return Json{{"error", trigtext::bus_failure_text(st)}};
        // The word arrives low byte first: rd[0] = 0x02 and rd[1] = 0x01 give "0x0102".
        out[reg == kBridge0Register ? "register_0x1C" : "register_0x1E"] = hex4(unsigned(rd[0] | rd[1] << 8));
    }
    out["error"] = nullptr;
    return out;
}

// Returns the fields the driver can supply; a field that fails or is not written is left out. The
// object is empty when the driver does not export the function at all.
Json module_information(const sysmodule::Entries& e, const std::string& name, const std::string& address) {
    static const std::pair<int, const char*> kFields[] = {
        {MaxLink1WidthIn2LinkMode, "MaxLink1WidthIn2LinkMode"},
        {MaxLink2WidthIn2LinkMode, "MaxLink2WidthIn2LinkMode"},
        {MaxLink1WidthIn4LinkMode, "MaxLink1WidthIn4LinkMode"},
        {MaxLink2WidthIn4LinkMode, "MaxLink2WidthIn4LinkMode"},
        {MaxLink3WidthIn4LinkMode, "MaxLink3WidthIn4LinkMode"},
        {MaxLink4WidthIn4LinkMode, "MaxLink4WidthIn4LinkMode"},
        {NumberOfValidLinks, "NumberOfValidLinks"},
        {Link1BusNumber, "Link1BusNumber"},
        {Link2BusNumber, "Link2BusNumber"},
        {Link3BusNumber, "Link3BusNumber"},
        {Link4BusNumber, "Link4BusNumber"},
        {Link1BusParentBridgeSubordinateBusNumber, "Link1BusParentBridgeSubordinateBusNumber"},
        {Link2BusParentBridgeSubordinateBusNumber, "Link2BusParentBridgeSubordinateBusNumber"},
        {Link3BusParentBridgeSubordinateBusNumber, "Link3BusParentBridgeSubordinateBusNumber"},
        {Link4BusParentBridgeSubordinateBusNumber, "Link4BusParentBridgeSubordinateBusNumber"},
    };
    Json info = Json::object();
    if (!e.get_information) return info;
    for (const auto& [field, field_name] : kFields) {
        // A driver that answers success without writing leaves the sentinel: no value.
        constexpr int32_t kUnset = INT32_MIN;
        int32_t value = kUnset;
        const int32_t st = e.get_information(name.c_str(), address.c_str(), field, &value);
        if (st == SM_SUCCESS && value != kUnset) info[field_name] = value;
    }
    return info;
}

// Binds the driver for this vendor and model, then reads name, link information and chassis EEPROM
// of each module it counts. `bridges` is an output: it is set only if has_bridges is true and the
// first module's name could be read, and otherwise stays null, which chassis_entry turns into an
// error. The early returns leave out the "modules" key.
Json system_modules(const std::string& vendor, const std::string& model, bool has_bridges, Json& bridges) {
    Json out;
    out["vendor"] = vendor;
    out["model"] = model;
    out["library"] = sysmodule::library_path(vendor, model);
    Json modules = Json::array();
    sysmodule::Entries e;
    switch (sysmodule::bind(vendor, model, e)) {
    case sysmodule::BindStatus::ok: break;
    case sysmodule::BindStatus::no_library:
        // chassis_entry looks for the prefix "not reachable" to repeat this message as the bridge
        // error, so the two must change together.
        out["error"] = "not reachable: no system module driver serves " + model;
        return out;
    case sysmodule::BindStatus::load_failed:
        out["error"] = "the system module driver " + out["library"].get<std::string>() + " does not load";
        return out;
    case sysmodule::BindStatus::missing_function:
        out["error"] = "the system module driver lacks a PXISA_SystemModule_* function";
        return out;
    }
    int32_t count = 0;
    const int32_t st = e.get_count(vendor.c_str(), model.c_str(), &count);
    if (st != SM_SUCCESS) {
        out["error"] = sm_failure("PXISA_SystemModule_GetCount", st);
        return out;
    }
    // A count of zero is a successful call but still gets an explanation; the loop below then does
    // nothing and "modules" is an empty array.
    out["error"] = count > 0 ? Json() : Json("the driver finds no system module (is its SMBus host driver running?)");
    // Module indexes start at 1. The cap of 32 bounds the loop whatever count the driver reports.
    for (int32_t i = 1; i <= count && i <= 32; ++i) {
        char name[256] = "", address[256] = "";
        Json m;
        const int32_t nst = e.get_name(vendor.c_str(), model.c_str(), i, name, address);
        m["index"] = i;
        m["name"] = name;
        m["address"] = address;
        if (nst != SM_SUCCESS) {
            m["error"] = sm_failure("PXISA_SystemModule_GetName", nst);
            modules.push_back(m);
            // Without a name and address the module cannot be addressed in the calls below, so it
            // is listed with its error only.
            continue;
        }
        m["information"] = module_information(e, name, address);
        // This entry may be null even after a successful bind, so it is tested before use.
        if (e.get_chassis_eeprom) {
            uint8_t image[PXISA_SM_EEPROM_SIZE] = {};
            const int32_t est = e.get_chassis_eeprom(name, address, image);
            // A wrong checksum still hands out the bytes read; they are shown, flagged invalid.
            if (est == SM_SUCCESS || est == SM_ERROR_CHECKSUM) m["eeprom"] = decode_eeprom(image);
            // With a wrong checksum both "eeprom" and "eeprom_error" are present; other failures
            // give only the error.
            if (est != SM_SUCCESS) m["eeprom_error"] = sm_failure("PXISA_SystemModule_GetChassisEEPROM", est);
        } else {
            m["eeprom_error"] = "the driver has no PXISA_SystemModule_GetChassisEEPROM";
        }
        // The registers belong to the chassis, not to a module, so they are read once, through the
        // first module.
        if (has_bridges && i == 1) bridges = read_bridges(e, name, address);
        modules.push_back(m);
    }
    out["modules"] = modules;
    return out;
}

// Adds to each line the segments that the bridge registers read from the hardware say drive it, and
// whether one of them drives it with no trigger manager recording that route.
void add_hardware_drivers(Json& trigger, const Json& bridges) {
    // Without both registers, as for a single-segment chassis or a failed read, the lines get no
    // "driven_by" at all. That keeps "not known" apart from an empty list, which means no bridge
    // drives the line.
    if (!bridges.is_object() || !bridges.contains("register_0x1C")) return;
    // Turns the "0x0102" form written by hex4 back into a number; base 16 accepts the 0x prefix.
    const auto reg = [&](const char* k) { return uint16_t(std::stoul(bridges[k].get<std::string>(), nullptr, 16)); };
    const uint16_t r1c = reg("register_0x1C"), r1e = reg("register_0x1E");
    for (auto& seg : trigger["segments"])
        for (auto& line : seg["lines"]) {
            const auto from = drivers_of(r1c, r1e, seg["segment"].get<int>(), line["line"].get<int>());
            line["driven_by"] = from;
            line["two_drivers"] = from.size() > 1;
            // unrecorded_drivers reads "driven_by", so that must be set first. A line whose
            // GetLineInformation failed has no "state", and no claim about its owner is made.
            if (line.contains("state")) line["driven_no_owner"] = !unrecorded_drivers(line).empty();
        }
}

// Gathers one chassis from its description sections, its system module and its trigger manager.
// The order is fixed: the bus list decides whether bridges are read, system_modules fills
// `bridges`, and the trigger lines must exist before the hardware drivers are added to them.
Json chassis_entry(int number, const CollectOptions& options) {
    const std::string sec = "Chassis" + std::to_string(number);
    Json c;
    c["number"] = number;
    c["vendor"] = ini(sec, "Vendor");
    c["model"] = ini(sec, "Model");
    c["serial"] = ini(sec, "SerialNumber");
    c["trigger_buses"] = number_list(ini(sec, "TriggerBusList"));
    c["pci_root_buses"] = number_list(ini(sec, "PCIRootBusList"));
    Json slot1;
    slot1["vendor"] = ini(sec + "Slot1", "Vendor");
    slot1["model"] = ini(sec + "Slot1", "Model");
    slot1["instance"] = ini(sec + "Slot1", "InstanceName");
    slot1["address"] = ini(sec + "Slot1", "AddressInfo");
    c["slot1"] = slot1;
    // The system module that owns the chassis SMBus: the slot-1 controller's, else the chassis'.
    const bool controller = !slot1["model"].get<std::string>().empty();
    const std::string sm_vendor = controller ? slot1["vendor"].get<std::string>() : c["vendor"].get<std::string>();
    const std::string sm_model = controller ? slot1["model"].get<std::string>() : c["model"].get<std::string>();
    // Bridges join neighbouring trigger segments, so a chassis with one segment or none has
    // nothing to read and "bridges" stays null.
    const bool has_bridges = c["trigger_buses"].size() > 1;
    Json bridges;
    c["system_modules"] = system_modules(sm_vendor, sm_model, has_bridges, bridges);
    // The registers should have been read but no module could be used. A "not reachable" error is
    // passed on as the more exact reason; other causes get the general text.
    if (has_bridges && bridges.is_null()) {
        const Json& why = c["system_modules"]["error"];
        bridges = Json{{"error", why.is_string() && why.get<std::string>().rfind("not reachable", 0) == 0
                                     ? why
                                     : Json("no system module to read the bridge registers through")}};
    }
    c["bridges"] = bridges;
    c["trigger"] = read_trigger_lines(number, c["model"], c["trigger_buses"], options.label);
    add_hardware_drivers(c["trigger"], bridges);
    return c;
}

// Lists the peripheral modules and joins them with the resources VISA reports. The VISA part is
// filled even when the peripheral library does not bind, in which case "modules" is empty.
Json instruments(const std::string& visa_library) {
    Json out;
    out["library"] = kPeripheralDll;
    Json modules = Json::array();
    const PeripheralApi& api = peripheral_api();
    if (!api.error.empty()) {
        out["error"] = api.error;
    } else {
        uint32_t count = 0;
        const int32_t st = api.get_count(kVendor, "Korvamid", &count);
        out["error"] = st == 0 ? Json() : Json("PXISA_PeripheralModule_GetCount failed (" + std::to_string(st) + ")");
        // The status is part of the loop condition, so a failed count lists nothing.
        for (uint32_t i = 1; st == 0 && i <= count; ++i) {
            char name[256] = "", resource[256] = "";
            Json m;
            if (api.get_name(kVendor, "Korvamid", int32_t(i), name, resource) != 0) {
                m["error"] = "PXISA_PeripheralModule_GetName failed";
                modules.push_back(m);
                continue;
            }
            // "<VISA resource>;<device path>"
            const std::string text = resource;
            const size_t semi = text.find(';');
            m["name"] = name;
            // With "A;B" the resource is A and the device B. Without a semicolon, substr takes the
            // whole text as the resource and the device is empty.
            m["resource"] = text.substr(0, semi);
            m["device"] = semi == std::string::npos ? "" : text.substr(semi + 1);
            uint32_t bus = 0, slot = 0;
            // A value that cannot be read becomes null, not 0, which would look like a real bus
            // number.
            m["bus"] = api.get_information(name, "", 100, &bus) == 0 ? Json(bus) : Json();
            m["slot"] = api.get_information(name, "", 102, &slot) == 0 ? Json(slot) : Json();
            modules.push_back(m);
        }
    }
    Json visa = visa_instruments(visa_library);
    // Each instrument gets what VISA says of its resource, when VISA knows it.
    for (auto& m : modules) {
        m["visa"] = nullptr;
        // Entries whose name could not be read have no resource to match and keep a null "visa".
        if (!m.contains("resource")) continue;
        for (const auto& v : visa.value("resources", Json::array()))
            if (v["resource"] == m["resource"]) m["visa"] = v;
    }
    out["modules"] = modules;
    out["visa"] = visa;
    return out;
}

}  // namespace

// Opens the chassis under `label`, asks for the state of every line on each given bus, and closes
// the handle. "segments" is set before the first return, so callers can loop over it even when no
// manager serves the model or the open fails.
Json read_trigger_lines(int chassis, const std::string& model, const Json& buses, const std::string& label) {
    Json out;
    const std::string path = trigger_manager_for(model);
    out["manager"] = path.empty() ? Json() : Json(path);
    out["segments"] = Json::array();
    if (path.empty()) {
        out["error"] = "no trigger manager serves the model " + model;
        return out;
    }
    const TriggerApi& api = trigger_api(path);
    if (!api.bound()) {
        out["error"] = api.error;
        return out;
    }
    int32_t h = -1;
    const int32_t st = api.open(chassis, label.c_str(), &h);
    if (st != 0) {
        std::string why =
            "OpenChassis failed: " + std::string(trigger_status_text(st)) + " (" + std::to_string(st) + ")";
        // Only -1, a call that did not complete, gets a hint. The service is asked about first and
        // the SMBus only if that gives no hint.
        if (st == -1) {
            std::string hint = trigtext::service_hint();
            if (hint.empty()) hint = trigtext::smbus_hint(chassis);
            if (!hint.empty()) why += ": " + hint;
        }
        out["error"] = why;
        return out;
    }
    out["error"] = nullptr;
    for (const auto& b : buses) {
        const int bus = b.get<int>();
        Json seg = {{"segment", bus}, {"lines", Json::array()}};
        for (int line = 0; line < kLinesPerSegment; ++line) {
            int32_t state = -1, sbus = 0, sline = 0;
            char owner[PXISA_TRIG_LABEL_BUFFER] = "";
            const int32_t ist = api.info(h, bus, line, &state, &sbus, &sline, owner);
            Json l = {{"line", line}};
            // One failing line gets its own error, without "state", "owner" or "source", and the
            // reading goes on.
            if (ist != 0) {
                l["error"] = "GetLineInformation failed: " + std::string(trigger_status_text(ist)) + " (" +
                             std::to_string(ist) + ")";
            } else {
                l["state"] = trigtext::state_name(state);
                l["owner"] = owner;
                // The source is given only for a routed line; in other states sbus and sline have
                // no route to describe, so it is null.
                l["source"] = state == kPXISA_Trig_Routed ? Json{{"segment", sbus}, {"line", sline}} : Json();
            }
            seg["lines"].push_back(l);
        }
        out["segments"].push_back(seg);
    }
    api.close(h);
    return out;
}

// A driver counts as recorded only if the line is routed and its source is that segment. With a
// route from segment 1 and "driven_by" [1,3], the result is [3]; if the line is only reserved, it
// is [1,3].
std::vector<int> unrecorded_drivers(const Json& line) {
    std::vector<int> out;
    const bool routed = line.value("state", "") == trigtext::state_name(kPXISA_Trig_Routed);
    for (const auto& d : line.value("driven_by", Json::array())) {
        const bool recorded = routed && line["source"].is_object() && line["source"]["segment"] == d;
        if (!recorded) out.push_back(d.get<int>());
    }
    return out;
}

// Reads only the description and opens no chassis, so it can be called without touching the
// hardware.
Json described_chassis() {
    Json list = Json::array();
    for (int n = 1; n <= kMaxChassisNumber; ++n) {
        const std::string sec = "Chassis" + std::to_string(n);
        if (ini(sec, "Vendor").empty()) continue;
        list.push_back(
            {{"number", n}, {"model", ini(sec, "Model")}, {"trigger_buses", number_list(ini(sec, "TriggerBusList"))}});
    }
    return list;
}

// Assembles the report; a missing root is shown as an empty text.
Json collect_report(const CollectOptions& options) {
    Json report;
    report["root"] = base::root().value_or("");
    report["enumeration"] = enumeration();
    Json ins = instruments(options.visa_library);
    // Done before the loop, because slot_map reads the instruments for each chassis.
    place_instruments(ins);
    Json chassis = Json::array();
    for (int n = 1; n <= kMaxChassisNumber; ++n)
        if (!ini("Chassis" + std::to_string(n), "Vendor").empty()) {
            chassis.push_back(chassis_entry(n, options));
            chassis.back()["slots"] = slot_map(chassis.back(), ins);
        }
    // Must come after the loop, as it compares against the finished chassis entries, and before
    // the report is returned, as it changes "enumeration" in place.
    name_enumerated_chassis(report["enumeration"], chassis);
    report["chassis"] = chassis;
    report["instruments"] = ins;
    return report;
}

}  // namespace qor::pxiinfo
