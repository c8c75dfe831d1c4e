/*
 * Serves BACKPLANE sessions by passing trigger routes and reservations to the trigger manager of
 * the chassis. A chassis found by served_chassis is opened into a Backplane, which carries the
 * manager's entry points, its handle, the session's label and the list of mappings. map_trigger
 * and unmap_trigger work on the segments set in the session at that moment and keep the list in
 * step with the manager. Manager failures are translated to VISA statuses and recorded on the
 * session, while arguments refused beforehand are not recorded.
 */
#include "backplane.h"

#include <windows.h>

#include <map>
#include <mutex>

namespace qor::visa {
namespace {

// Chassis numbers are looked for up to this one: the description lists its chassis only as sections.
constexpr int kMaxChassisNumber = 64;

// A value of pxisys.ini, else of pxiesys.ini, in the Windows folder.
std::string description_value(const std::string& section, const char* key) {
    // The names carry no path, so Windows looks for them in its own folder. The second file is
    // asked only when the first gives no value for this key.
    for (const char* file : {"pxisys.ini", "pxiesys.ini"}) {
        char value[512] = "";
        GetPrivateProfileStringA(section.c_str(), key, "", value, sizeof value, file);
        if (value[0]) return value;
    }
    return {};
}

// Trigger managers, bound once per process and kept: they hold process-wide state.
const trigbind::Entries* manager(const std::string& path) {
    // The lock covers both the search and the binding, so two threads cannot bind one path twice.
    // Map entries do not move when others are added, so the returned pointer stays good after the
    // lock is released.
    static std::mutex lock;
    static std::map<std::string, std::optional<trigbind::Entries>> bound;
    std::lock_guard guard(lock);
    auto it = bound.find(path);
    if (it == bound.end()) {
        trigbind::Entries e;
        // bind answers with an empty text on success. A failure is stored too, as nullopt, so a
        // path that failed once is not tried again in this process.
        it = bound.emplace(path, trigbind::bind(path, e).empty() ? std::optional(e) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
}

// Records a trigger manager's failure on the session and gives its VISA status.
ViStatus failed(Backplane& b, int32_t trigger_status, ViStatus status) {
    b.last_trigger_status = trigger_status;
    b.last_status = status;
    return status;
}
// Only failures are recorded: a later success leaves last_trigger_status and last_status as they
// were.
ViStatus answer(Backplane& b, int32_t trigger_status) {
    return trigger_status == 0 ? VI_SUCCESS : failed(b, trigger_status, trigger_visa_status(trigger_status));
}

// The line's holder when the trigger manager can tell.
std::optional<std::string> holder(const Backplane& b, int segment, int line) {
    // Three answers: nullopt when the query fails, an empty string when the line is free, else the
    // owner's label. Callers must keep the first two apart.
    int32_t state = 0, source_segment = 0, source_line = 0;
    char owner[PXISA_TRIG_LABEL_BUFFER] = "";
    if (b.api->info(b.handle, segment, line, &state, &source_segment, &source_line, owner) != 0) return std::nullopt;
    return std::string(state == kPXISA_Trig_NotReserved ? "" : owner);
}

bool valid_line(ViInt16 line) { return line >= VI_TRIG_TTL0 && line <= VI_TRIG_TTL7; }

}  // namespace

std::vector<ChassisDescription> served_chassis() {
    std::vector<ChassisDescription> out;
    for (int n = 1; n <= kMaxChassisNumber; ++n)
        if (auto c = served_chassis(n)) out.push_back(*c);
    return out;
}

// Lists chassis by their Vendor entry alone, including those that no trigger manager serves and
// served_chassis leaves out.
std::vector<ChassisDescription> described_chassis() {
    std::vector<ChassisDescription> out;
    for (int n = 1; n <= kMaxChassisNumber; ++n) {
        ChassisDescription c = describe_chassis(n, description_value);
        if (!c.vendor.empty()) out.push_back(c);
    }
    return out;
}

std::optional<ChassisDescription> served_chassis(int number) {
    if (number < 1 || number > kMaxChassisNumber) return std::nullopt;
    ChassisDescription c = describe_chassis(number, description_value);
    if (c.vendor.empty() || trigbind::manager_for(c.model).empty()) return std::nullopt;
    return c;
}

ViStatus open_backplane(const ChassisDescription& chassis, const std::string& label, Backplane& out) {
    // The session is reset first, so nothing of an earlier one survives, and a failed open still
    // has a place to record its status.
    out = Backplane{};
    out.chassis = chassis;
    out.label = label;
    out.api = manager(trigbind::manager_for(chassis.model));
    if (!out.api) return VI_ERROR_LIBRARY_NFOUND;
    int32_t handle = -1;
    const int32_t st = out.api->open(chassis.number, label.c_str(), &handle);
    if (st != 0) return answer(out, st);
    out.handle = handle;
    return VI_SUCCESS;
}

ViStatus close_backplane(Backplane& b) {
    if (!b.api || b.handle < 0) return VI_SUCCESS;
    // The label's routes and reservations are cleared while the handle is still valid, then the
    // handle is closed whatever clear answered. Setting it to -1 makes a second close a harmless
    // success.
    const int32_t st = b.api->clear(b.handle);
    b.api->close(b.handle);
    b.handle = -1;
    b.mappings.clear();
    // The session is gone either way; a label left holding lines is worth saying.
    return st == 0 ? VI_SUCCESS : failed(b, st, VI_ERROR_CLOSING_FAILED);
}

ViStatus map_trigger(Backplane& b, ViInt16 source, ViInt16 destination, ViUInt16 mode) {
    if (mode != VI_NULL) return VI_ERROR_INV_MODE;
    if (!valid_line(source) || !valid_line(destination)) return VI_ERROR_INV_LINE;
    const int from = b.source_segment, to = b.destination_segment;
    // Both segments come from the session's attributes, which must therefore be set before
    // mapping.
    if (!has_segment(b.chassis, from) || !has_segment(b.chassis, to)) return VI_ERROR_INV_SETUP;
    for (const TriggerMapping& m : b.mappings)
        if (m.source_segment == from && m.source_line == source && m.destination_segment == to &&
            m.destination_line == destination)
            return VI_SUCCESS_TRIG_MAPPED;
    // The description says which bridges exist; a trigger manager may answer success to a route no
    // bridge can drive (between segments that are not neighbours) and do nothing.
    if (!bridge_drives(b.chassis, from, source, to, destination)) return VI_ERROR_INV_SETUP;
    const auto held_by = holder(b, to, destination);
    // Reserves unless the line is known to be held by this label already. For a line held by
    // another label the manager's refusal becomes the answer.
    const bool reserve = !held_by || *held_by != b.label;
    if (reserve) {
        const int32_t st = b.api->reserve(b.handle, to, destination, 1);
        if (st != 0) return answer(b, st);
    }
    const int32_t st = b.api->route(b.handle, from, source, to, destination);
    if (st != 0) {
        // A failed map leaves nothing behind.
        if (reserve) b.api->reserve(b.handle, to, destination, 0);
        return answer(b, st);
    }
    b.mappings.push_back({from, source, to, destination, reserve});
    return VI_SUCCESS;
}

ViStatus unmap_trigger(Backplane& b, ViInt16 source, ViInt16 destination) {
    if (!valid_line(source) || !valid_line(destination)) return VI_ERROR_INV_LINE;
    const int from = b.source_segment, to = b.destination_segment;
    if (!has_segment(b.chassis, from) || !has_segment(b.chassis, to)) return VI_ERROR_INV_SETUP;
    for (auto it = b.mappings.begin(); it != b.mappings.end(); ++it) {
        if (it->source_segment != from || it->source_line != source || it->destination_segment != to ||
            it->destination_line != destination)
            continue;
        int32_t st = b.api->unroute(b.handle, to, destination);
        // On failure the mapping stays in the list, so the unmap can be tried again.
        if (st != 0) return answer(b, st);
        // Copied out because erase invalidates the iterator. If the release below fails, the
        // mapping is gone all the same, since its route is.
        const bool reserved = it->reserved;
        b.mappings.erase(it);
        if (reserved && (st = b.api->reserve(b.handle, to, destination, 0)) != 0) return answer(b, st);
        return VI_SUCCESS;
    }
    return VI_ERROR_TRIG_NMAPPED;
}

ViStatus reserve_triggers(Backplane& b, ViInt16 count, const ViInt16* segments, const ViInt16* lines,
                          ViInt16* failure_index) {
    // Set before the checks, so that a failure not tied to one element leaves -1.
    if (failure_index) *failure_index = -1;
    if (count < 1 || !segments || !lines) return VI_ERROR_INV_PARAMETER;
    std::vector<int32_t> s(segments, segments + count), l(lines, lines + count);
    // The whole list is checked before the manager is asked, so a bad element reserves nothing.
    // With lines {2, 9} the index is 1 and the status VI_ERROR_INV_LINE; a good line on a segment
    // the chassis lacks gives VI_ERROR_INV_PARAMETER.
    for (ViInt16 k = 0; k < count; ++k) {
        const bool line_ok = valid_line(lines[k]);
        if (line_ok && has_segment(b.chassis, segments[k])) continue;
        if (failure_index) *failure_index = k;
        return line_ok ? VI_ERROR_INV_PARAMETER : VI_ERROR_INV_LINE;
    }
    int32_t failed_at = -1;
    const int32_t st = b.api->reserve_many(b.handle, count, s.data(), l.data(), &failed_at);
    if (st == 0) return VI_SUCCESS;
    if (failure_index) *failure_index = ViInt16(failed_at);
    // "Already reserved" may mean by another label: the PXI Express trigger manager does not tell.
    if (st == PXISA_TRIG_ALREADY_RESERVED && failed_at >= 0 && failed_at < count) {
        const auto held_by = holder(b, s[failed_at], l[failed_at]);
        // Only a known label other than this session's turns the status into a locked resource; an
        // unknown or empty holder keeps the general translation.
        if (held_by && !held_by->empty() && *held_by != b.label) return failed(b, st, VI_ERROR_RSRC_LOCKED);
    }
    return answer(b, st);
}

}  // namespace qor::visa
