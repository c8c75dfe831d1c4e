/*
 * Opens a chassis by number: it reads the identity of the chassis and its slot 1 from a
 * description file, finds or makes the table record for it, binds the system module driver and
 * builds the trigger segments with their allowed sources. The new content is built aside and moved
 * into the record as the last step, so a failure on the way leaves the record uninitialised and a
 * later call starts over under the same session. Segments must be added before bridges, because
 * add_bridges skips a destination it cannot find.
 */
#include "svc/open_chassis.h"

#include <algorithm>
#include <cstring>

#include "svc/ini_document.h"

namespace qor::svc {
namespace {

constexpr OpenChassisResult kFailed{PXISA_TRIG_INVALID, -1};

struct Identity {
    std::string vendor, model, serial;
    std::string module_vendor, module_model, instance_name, address_info;
    // The serial number may be empty, and the driver can supply the instance name and address, so
    // just these four are required.
    bool complete() const {
        return !vendor.empty() && !model.empty() && !module_vendor.empty() && !module_model.empty();
    }
};

// Falls back only when the first file cannot be read. Whether the file describes the chassis is
// for the caller to check.
std::optional<IniDocument> load(OpenChassisHost& host, const char* first, const char* second) {
    auto bytes = host.read_description(first);
    if (!bytes) bytes = host.read_description(second);
    if (!bytes) return std::nullopt;
    return IniDocument::parse(description_text(*bytes));
}

Identity read_identity(const IniDocument& doc, const std::string& chassis) {
    const std::string slot1 = chassis + "Slot1";
    return {doc.value(chassis, "Vendor"),   doc.value(chassis, "Model"), doc.value(chassis, "SerialNumber"),
            doc.value(slot1, "Vendor"),     doc.value(slot1, "Model"),   doc.value(slot1, "InstanceName"),
            doc.value(slot1, "AddressInfo")};
}

// Pieces >= 1, first appearance only, in order.
std::vector<int> numbers(std::vector<int> pieces) {
    std::vector<int> out;
    for (int p : pieces)
        if (p >= 1 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

void add_bridges(ChassisRecord& record, const IniDocument& doc, const std::string& chassis) {
    for (int b : numbers(doc.list(chassis, "TriggerBridgeList"))) {
        const std::string section = chassis + "TriggerBridge" + std::to_string(b);
        const int destination = parse_int_piece(doc.value(section, "DestinationTriggerBus"));
        const int source = parse_int_piece(doc.value(section, "SourceTriggerBus"));
        const int spec = parse_int_piece(doc.value(section, "LineMappingSpec"));
        // A missing key or section reads as 0, so an incomplete bridge is skipped here.
        if (destination < 1 || source < 1 || spec < 1) continue;
        TriggerSegment* segment = record.find_segment(Segment(destination));
        if (!segment) continue;
        const std::string mapping = chassis + "LineMappingSpec" + std::to_string(spec);
        for (int i = 0; i < kLinesPerSegment; ++i) {
            for (int n : doc.list(mapping, "PXI_TRIG" + std::to_string(i))) {
                if (n < 0 || n >= kLinesPerSegment) continue;
                segment->lines[n].allowed_sources.push_back({Segment(source), Line(i)});
            }
        }
    }
}

// A borrowed pointer, never deleted here: the registered host must outlive its use.
OpenChassisHost* g_host = nullptr;

}  // namespace

OpenChassisResult open_chassis(ChassisTable& table, OpenChassisHost& host, int chassis_number) {
    auto doc = load(host, "pxiesys.ini", "pxisys.ini");
    if (!doc) return kFailed;
    const std::string chassis = "Chassis" + std::to_string(chassis_number);
    Identity id = read_identity(*doc, chassis);
    if (!id.complete()) {
        // The other file may describe this chassis; note the reversed order.
        doc = load(host, "pxisys.ini", "pxiesys.ini");
        if (!doc) return kFailed;
        id = read_identity(*doc, chassis);
        if (!id.complete()) return kFailed;
    }

    // Chassis numbers with the same serial number and model share one record and session.
    const ChassisTable::Slot slot = table.find_or_create(id.serial + id.model);
    // Initialised once per service run; the file is not looked at again.
    if (slot.record->initialised()) return {0, slot.session};

    const auto driver = host.bind_system_module(id.module_vendor, id.module_model);
    if (!driver || !driver->get_count || !driver->get_name || !driver->smbus_operation) return kFailed;

    // If either text is missing both are replaced, so the pair comes from one source.
    if (id.instance_name.empty() || id.address_info.empty()) {
        int32_t count = 0;
        driver->get_count(id.module_vendor.c_str(), id.module_model.c_str(), &count);
        char name[256] = {};
        char address[256] = {};
        if (driver->get_name(id.module_vendor.c_str(), id.module_model.c_str(), 1, name, address) != 0) return kFailed;
        // strnlen stops at the buffer size, in case the driver fills it without a terminating
        // zero.
        id.instance_name.assign(name, strnlen(name, sizeof name));
        id.address_info.assign(address, strnlen(address, sizeof address));
    }

    ChassisRecord fresh;
    fresh.bridge_control =
        create_smbop_chassis(id.model + id.vendor, id.instance_name, id.address_info, driver->smbus_operation);
    if (!fresh.bridge_control) return kFailed;

    for (int segment : numbers(doc->list(chassis, "TriggerBusList"))) fresh.add_segment(Segment(segment));
    add_bridges(fresh, *doc, chassis);
    fresh.opened = true;
    *slot.record = std::move(fresh);
    return {0, slot.session};
}

OpenChassisHost* service_open_chassis_host() { return g_host; }
void set_service_open_chassis_host(OpenChassisHost* host) { g_host = host; }

}  // namespace qor::svc
