/*
 * Builds a chassis model from the text of a system description and answers placement and routing
 * questions on it, with no platform call of its own. describe_chassis pulls each value through a
 * callback and drops numbers out of range as it reads, and chassis_of_bus and bridge_drives rely
 * on the ranges it leaves behind. The two status functions are plain lookups on a trigger
 * manager's answer, one giving the status to return and one the text to show. No state is kept
 * between calls.
 */
#include "backplane_rules.h"

#include <algorithm>

#include "qorpxi/pxisa_trig.h"
#include "svc/ini_document.h"

namespace qor::visa {

ChassisDescription describe_chassis(int number, const DescriptionValue& value) {
    ChassisDescription c;
    c.number = number;
    const std::string section = "Chassis" + std::to_string(number);
    c.vendor = value(section, "Vendor");
    if (c.vendor.empty()) return c;  // no such chassis: nothing else to read
    c.model = value(section, "Model");
    for (int r : svc::parse_int_list(value(section, "PCIRootBusList")))
        if (r >= 0) c.root_buses.push_back(r);
    for (int s : svc::parse_int_list(value(section, "TriggerBusList")))
        if (s >= 1 && !has_segment(c, s)) c.segments.push_back(s);
    std::vector<int> seen;
    for (int b : svc::parse_int_list(value(section, "TriggerBridgeList"))) {
        // A bridge number listed twice is read once, and it is noted before its section is
        // checked, so a rejected bridge is not read again either.
        if (b < 1 || std::find(seen.begin(), seen.end(), b) != seen.end()) continue;
        seen.push_back(b);
        const std::string bridge_section = section + "TriggerBridge" + std::to_string(b);
        TriggerBridge bridge;
        bridge.source = svc::parse_int_piece(value(bridge_section, "SourceTriggerBus"));
        bridge.destination = svc::parse_int_piece(value(bridge_section, "DestinationTriggerBus"));
        const int mapping_number = svc::parse_int_piece(value(bridge_section, "LineMappingSpec"));
        // One unusable bridge is skipped without giving up the chassis; the bridges after it are
        // still read.
        if (bridge.source < 1 || bridge.destination < 1 || mapping_number < 1) continue;
        const std::string mapping = section + "LineMappingSpec" + std::to_string(mapping_number);
        for (int i = 0; i < kTriggerLines; ++i) {
            const std::string key = "PXI_TRIG" + std::to_string(i);
            for (int n : svc::parse_int_list(value(mapping, key.c_str())))
                if (n >= 0 && n < kTriggerLines) bridge.lines[i].push_back(n);
        }
        c.bridges.push_back(bridge);
    }
    return c;
}

bool has_segment(const ChassisDescription& c, int segment) {
    return std::find(c.segments.begin(), c.segments.end(), segment) != c.segments.end();
}

// Root buses 2 (chassis 1) and 10 (chassis 2) put bus 12 in chassis 2 and bus 5 in chassis 1. The
// comparison is strict, so bus 2 itself gets -1. When two chassis list the same root bus, the
// first one in the vector keeps it.
int chassis_of_bus(const std::vector<ChassisDescription>& chassis, int bus) {
    int found = -1, nearest = -1;
    for (const ChassisDescription& c : chassis)
        for (int r : c.root_buses)
            if (r < bus && r > nearest) {
                nearest = r;
                found = c.number;
            }
    return found;
}

// Direction counts: a bridge from segment 1 to 2 says nothing about 2 to 1. Several bridges may
// join the same two segments, so the search goes on after one that lacks the line.
bool bridge_drives(const ChassisDescription& c, int source_segment, int source_line, int destination_segment,
                   int destination_line) {
    if (!has_segment(c, source_segment) || !has_segment(c, destination_segment)) return false;
    // The source line indexes a fixed array below and must be checked; the destination line is
    // only searched for, and the lists hold nothing outside 0 to 7.
    if (source_line < 0 || source_line >= kTriggerLines) return false;
    for (const TriggerBridge& b : c.bridges) {
        if (b.source != source_segment || b.destination != destination_segment) continue;
        const auto& to = b.lines[source_line];
        if (std::find(to.begin(), to.end(), destination_line) != to.end()) return true;
    }
    return false;
}

ViStatus trigger_visa_status(int32_t status) {
    switch (status) {
    case PXISA_TRIG_SUCCESS: return VI_SUCCESS;
    case PXISA_TRIG_NO_ROUTE: return VI_ERROR_INV_SETUP;  // no bridge for it, or a chassis that cannot route
    case PXISA_TRIG_INVALID: return VI_ERROR_INV_PARAMETER;
    case PXISA_TRIG_NOT_RESERVED: return VI_ERROR_INV_SETUP;
    case PXISA_TRIG_ALREADY_RESERVED:
    case PXISA_TRIG_ROUTED: return VI_ERROR_LINE_IN_USE;
    case PXISA_TRIG_OTHER_LABEL: return VI_ERROR_RSRC_LOCKED;
    default: return VI_ERROR_SYSTEM_ERROR;  // did not complete, chassis faulted, or unknown
    }
}

// Tells apart answers that trigger_visa_status merges, such as no route and not reserved. The
// strings are literals, so the caller frees nothing.
const char* trigger_status_meaning(int32_t status) {
    switch (status) {
    case PXISA_TRIG_SUCCESS: return "success";
    case PXISA_TRIG_NOT_COMPLETED: return "the call did not complete";
    case PXISA_TRIG_NO_ROUTE: return "no bridge can drive that route, or the chassis cannot route";
    case PXISA_TRIG_INVALID: return "invalid request";
    case PXISA_TRIG_NOT_RESERVED: return "the line is not reserved";
    case PXISA_TRIG_ALREADY_RESERVED: return "the line is already reserved";
    case PXISA_TRIG_ROUTED: return "the line is routed, or the route conflicts with another";
    case PXISA_TRIG_OTHER_LABEL: return "the line is held by another label";
    case PXISA_TRIG_FAULTED: return "the chassis is faulted or the session closed";
    default: return "unknown status";
    }
}

std::string backplane_label(unsigned long pid, ViSession session) {
    return "VISA@" + std::to_string(pid) + "." + std::to_string(session);
}

}  // namespace qor::visa
