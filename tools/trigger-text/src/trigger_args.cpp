/*
 * Checks the arguments of trigger calls against the PXI system description and words the
 * complaints. described_system reads the description into a list once, and the checks that depend
 * on a chassis search that list instead of the file. A check returns an empty text both for a good
 * argument and for one it cannot judge, so an absent description lets chassis and segments
 * through. The last two functions turn a trigger status into words, with the call's own meaning
 * before the general one.
 */
#define PXISA_CHASSISTRIG_NO_PROTOTYPES
#include "qorpxi/trigger_args.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "qorpxi/pxisa_chassistrig.h"
#include "qorpxi/pxisa_trig.h"
#include "qorpxi/sysmodule_binding.h"
#include "qorpxi/trigmgr_table.h"

namespace qor::trigtext {
namespace {

// The resource manager numbers chassis from 1; a system this size is far past any real one.
constexpr int kMaxChassisNumber = 64;

// Splits at commas and keeps the items that start with a number: "1, 3,x" gives {1, 3}, since
// strtol skips leading blanks and x converts to nothing. Empty text gives an empty list.
std::vector<int> numbers(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 10);
        if (end != item.c_str()) out.push_back(int(v));
    }
    return out;
}

// "1-3", "1, 3" or "2": a list of numbers as a person writes it.
std::string spans(const std::vector<int>& v) {
    // Each pass takes one run of consecutive numbers, i its first index and j its last: {1, 2, 3,
    // 5} gives "1-3", then ", 5". Runs are found only in ascending input; {3, 2} stays "3, 2".
    std::string s;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
        s += (s.empty() ? "" : ", ") + std::to_string(v[i]) + (j > i ? "-" + std::to_string(v[j]) : "");
        i = j + 1;
    }
    return s;
}

// The pointer refers into the caller's vector and lasts only as long as that vector is unchanged;
// null when the chassis is not listed.
const DescribedChassis* find(int chassis, const std::vector<DescribedChassis>& system) {
    for (const auto& c : system)
        if (c.number == chassis) return &c;
    return nullptr;
}

// Compares without regard to case, as Windows file names do, but does not normalise anything else:
// a slash and a backslash differ. The casts keep negative char values out of tolower, where they
// are undefined.
bool same_path(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string described_value(const std::string& section, const char* key) {
    char windows[MAX_PATH] = "";
    GetWindowsDirectoryA(windows, sizeof windows);
    const std::string file = std::string(windows) + "\\pxisys.ini";
    char value[512] = "";
    GetPrivateProfileStringA(section.c_str(), key, "", value, sizeof value, file.c_str());
    return value;
}

std::vector<DescribedChassis> described_system() {
    std::vector<DescribedChassis> out;
    for (int n = 1; n <= kMaxChassisNumber; ++n) {
        const std::string sec = "Chassis" + std::to_string(n);
        // A section without a Vendor counts as no chassis. The loop goes on past it, so gaps in
        // the numbering are allowed.
        if (described_value(sec, "Vendor").empty()) continue;
        out.push_back({n, described_value(sec, "Model"), numbers(described_value(sec, "TriggerBusList")),
                       described_value(sec + "Slot1", "Vendor"), described_value(sec + "Slot1", "Model")});
    }
    return out;
}

size_t label_limit(const std::string& manager) {
    if (same_path(manager, kClientDll)) return PXISA_TRIG_LABEL_BUFFER - 1;
    // The shared table keeps a label and its terminator in TRIGMGR_TEXT bytes.
    if (same_path(manager, kExpressDll)) return TRIGMGR_TEXT - 1;
    // check_label takes 0 as no known upper limit and then refuses only empty labels and those
    // with a zero byte.
    return 0;
}

std::string check_chassis(int chassis, const std::vector<DescribedChassis>& system) {
    // Without a description there is no range to hold the number against, so it passes.
    if (system.empty() || find(chassis, system)) return {};
    std::vector<int> list;
    for (const auto& c : system) list.push_back(c.number);
    // A list of just chassis 1 is told as a count; others are told by number, so {1, 2, 4} reads
    // "the system has chassis 1-2, 4".
    if (list.size() == 1 && list[0] == 1) return "chassis " + std::to_string(chassis) + ": the system has 1 chassis";
    return "chassis " + std::to_string(chassis) + ": the system has chassis " + spans(list);
}

std::string check_segment(int chassis, int segment, const std::vector<DescribedChassis>& system) {
    const DescribedChassis* c = find(chassis, system);
    // A chassis that is not listed passes here, as check_chassis is the one to report it; so does
    // one whose trigger buses are not given.
    if (!c || c->segments.empty()) return {};
    for (int s : c->segments)
        if (s == segment) return {};
    return "segment " + std::to_string(segment) + ": chassis " + std::to_string(chassis) + " has segment" +
           (c->segments.size() > 1 ? "s " : " ") + spans(c->segments);
}

std::string check_line(int line) {
    if (line >= 0 && line < kLinesPerSegment) return {};
    return "line " + std::to_string(line) + ": lines are 0-" + std::to_string(kLinesPerSegment - 1);
}

std::string check_label(const std::string& label, size_t limit) {
    // A label with a zero byte inside would reach the manager cut short.
    const bool bad = label.empty() || label.find('\0') != std::string::npos || (limit && label.size() > limit);
    if (!bad) return {};
    return "label: 1-" + (limit ? std::to_string(limit) : std::string("N")) + " characters";
}

std::string unreachable(const DescribedChassis& c) {
    // A chassis of one segment has no bridges to reach; without a slot-1 module the chassis' own
    // system module serves it.
    if (c.segments.size() < 2 || c.slot1_model.empty()) return {};
    // An empty path means that no driver is registered for the slot-1 module. Nothing is loaded or
    // bound here by this function itself, so a non-empty path does not yet show that the driver
    // works.
    if (!sysmodule::library_path(c.slot1_vendor, c.slot1_model).empty()) return {};
    return "not reachable: no system module driver serves " + c.slot1_model;
}

std::string check_reachable(int chassis, const std::vector<DescribedChassis>& system) {
    const DescribedChassis* c = find(chassis, system);
    const std::string why = c ? unreachable(*c) : std::string();
    // The chassis number is put in front only when there is a reason, so that empty keeps meaning
    // reachable.
    return why.empty() ? why : "chassis " + std::to_string(chassis) + ": " + why;
}

std::string check_manager(int chassis, const std::string& manager, const std::vector<DescribedChassis>& system) {
    const DescribedChassis* c = find(chassis, system);
    // Only the PXI Express manager refuses other models itself; the service judges its own.
    if (!c || !same_path(manager, kExpressDll)) return {};
    // The manager is chosen by the chassis' model; an empty path means that none serves it, which
    // gets its own message below.
    const std::string serves = manager_for(c->model);
    if (same_path(serves, manager)) return {};
    const std::string head = "chassis " + std::to_string(chassis) + " is a " + c->model + ": ";
    if (serves.empty()) return head + "no trigger manager serves it";
    return head + "the PXI trigger manager (" + serves + ") serves it; leave out --pxie";
}

const char* status_meaning(int32_t status) {
    switch (status) {
    case PXISA_TRIG_SUCCESS: return "success";
    case PXISA_TRIG_NOT_COMPLETED: return "the call did not complete";
    case PXISA_TRIG_NO_ROUTE: return "no bridge can drive that route";
    case PXISA_TRIG_INVALID: return "invalid request";
    case PXISA_TRIG_NOT_RESERVED: return "the line is not reserved by this label";
    case PXISA_TRIG_ALREADY_RESERVED: return "the line is already reserved by this label";
    case PXISA_TRIG_ROUTED: return "the line is routed, or the route conflicts with another";
    case PXISA_TRIG_OTHER_LABEL: return "the line is held by another label";
    case PXISA_TRIG_FAULTED: return "the chassis is faulted";
    default: return "unknown status";
    }
}

// Call names are compared exactly, case included. A pair of call and status not listed here falls
// through to status_meaning.
std::string call_meaning(const std::string& call, int32_t status) {
    if (call == "SetRoute" && status == PXISA_TRIG_NOT_RESERVED)
        return "the destination line is not reserved by this label (reserve it first)";
    if (call == "ClearRoute" && status == PXISA_TRIG_INVALID) return "invalid request (is the line routed?)";
    if (call == "OpenChassis" && status == PXISA_TRIG_NO_ROUTE)
        return "this trigger manager does not serve the chassis";
    return status_meaning(status);
}

}  // namespace qor::trigtext
