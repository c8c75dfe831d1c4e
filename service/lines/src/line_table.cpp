/*
 * Reserves, routes and releases trigger lines while keeping three things in step: each line's own
 * state, the per-label lists in owner_lists and the bridges behind bridge_control. A line moves
 * from free to reserved to routed, and back by the same steps, except that clearing a whole label
 * takes it from routed to free at once. The operations test the fault flag first, then their
 * arguments, then state and ownership. Where a bridge is involved it is changed before the table,
 * so a refusal by the bridge leaves that line's entry untouched.
 */
#include "svc/line_table.h"

#include <algorithm>

namespace qor::svc {
namespace {

// Expects a free line. The source fields are left alone because a free line already names itself
// as its source. The label's list is created on its first reservation and keeps the order in which
// lines were taken.
void take(ChassisRecord& chassis, TriggerLine& l, const std::string& label) {
    chassis.owner_lists[label].push_back(&l);
    l.state = kPXISA_Trig_Reserved;
    l.owner = label;
}

// Does not touch owner_lists; the caller must also take the pointer out of its label's list, or
// that list would name a free line.
void free_line(TriggerLine& l) {
    l.state = kPXISA_Trig_NotReserved;
    l.owner.clear();
    l.source_segment = l.segment;
    l.source_line = l.line;
}

// A bridge status other than 0 decides the fault flag: only PXISA_TRIG_FAULTED means the chassis is
// gone.
int bridge_result(ChassisRecord& chassis, int status) {
    // A status of 0 leaves the flag alone. -8 sets it and -2, for example, leaves it false. The
    // public operations return early once it is set, so no later status reaches this line to reset
    // it.
    if (status != 0) chassis.fault = status == PXISA_TRIG_FAULTED;
    return status;
}

int route_line(ChassisRecord& chassis, Segment ss, Line sl, Segment ds, Line dl) {
    if (!chassis.bridge_control) return bridge_result(chassis, PXISA_TRIG_NOT_COMPLETED);
    return bridge_result(chassis, chassis.bridge_control->RouteLine(ss, sl, ds, dl));
}

int clear_line(ChassisRecord& chassis, Segment ds, Line dl) {
    if (!chassis.bridge_control) return bridge_result(chassis, PXISA_TRIG_NOT_COMPLETED);
    return bridge_result(chassis, chassis.bridge_control->ClearLine(ds, dl));
}

}  // namespace

int SetReservation(ChassisRecord& chassis, const std::string& label, Segment segment, Line line, int reserve) {
    if (chassis.fault) return PXISA_TRIG_FAULTED;
    if (reserve != 0 && reserve != 1) return PXISA_TRIG_INVALID;
    TriggerLine* l = chassis.find_line(segment, line);
    if (!l) return PXISA_TRIG_INVALID;
    if (l->state == kPXISA_Trig_NotReserved) {
        if (reserve == 0) return PXISA_TRIG_NOT_RESERVED;
        take(chassis, *l, label);
        return PXISA_TRIG_SUCCESS;
    }
    // Ownership is tested before state, so another label gets the same answer whether the line is
    // reserved or routed.
    if (l->owner != label) return PXISA_TRIG_OTHER_LABEL;
    if (reserve == 1) return PXISA_TRIG_ALREADY_RESERVED;
    // Releasing a routed line here would leave the bridge driving it with no entry to clear it by;
    // ClearRoute has to come first.
    if (l->state == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;
    auto it = chassis.owner_lists.find(label);
    if (it != chassis.owner_lists.end()) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), l), list.end());
        if (list.empty()) chassis.owner_lists.erase(it);
    }
    free_line(*l);
    return PXISA_TRIG_SUCCESS;
}

IndexedStatus SetReservationMultiple(ChassisRecord& chassis, const std::string& label,
                                     const std::vector<Segment>& segments, const std::vector<Line>& lines) {
    if (chassis.fault) return {PXISA_TRIG_FAULTED, -1};
    const size_t count = std::min(segments.size(), lines.size());
    std::vector<TriggerLine*> wanted;
    wanted.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        TriggerLine* l = chassis.find_line(segments[k], lines[k]);
        // Two mentions of one line resolve to the same pointer. Segments {1, 2, 1} with lines {0,
        // 0, 0} fail at index 2. Without this test both mentions would look free below and the
        // line would enter the owner list twice.
        if (!l || std::find(wanted.begin(), wanted.end(), l) != wanted.end()) return {PXISA_TRIG_INVALID, int(k)};
        wanted.push_back(l);
    }
    // Tested after the pairs, so an unknown line in the common part is reported first. Three
    // segments and two lines, both pairs valid, answer index 2.
    if (segments.size() != lines.size()) return {PXISA_TRIG_INVALID, int(count)};
    for (size_t k = 0; k < count; ++k) {
        const TriggerLine& l = *wanted[k];
        if (l.state != kPXISA_Trig_NotReserved)
            return {l.owner == label ? PXISA_TRIG_ALREADY_RESERVED : PXISA_TRIG_OTHER_LABEL, int(k)};
    }
    for (TriggerLine* l : wanted) take(chassis, *l, label);
    return {PXISA_TRIG_SUCCESS, -1};
}

LineInformation GetLineInformation(ChassisRecord& chassis, Segment segment, Line line) {
    if (chassis.fault) return {PXISA_TRIG_FAULTED, 0, Segment(0), Line(0), {}};
    const TriggerLine* l = chassis.find_line(segment, line);
    if (!l) return {PXISA_TRIG_INVALID, 0, Segment(0), Line(0), {}};
    return {PXISA_TRIG_SUCCESS, l->state, l->source_segment, l->source_line, l->owner};
}

int ClearAllRoutesAndReservations(ChassisRecord& chassis, const std::string& label) {
    if (chassis.fault) return PXISA_TRIG_FAULTED;
    auto it = chassis.owner_lists.find(label);
    if (it == chassis.owner_lists.end()) return PXISA_TRIG_SUCCESS;
    auto& list = it->second;
    // Each line leaves the list as soon as it is freed. When a bridge refuses, the list therefore
    // holds exactly the lines still owned, starting with the refused one, and a repeated call
    // resumes there.
    while (!list.empty()) {
        TriggerLine& l = *list.front();
        if (l.state == kPXISA_Trig_Routed) {
            const int r = clear_line(chassis, l.segment, l.line);
            if (r != 0) return r;
        }
        free_line(l);
        list.erase(list.begin());
    }
    chassis.owner_lists.erase(it);
    return PXISA_TRIG_SUCCESS;
}

int SetRoute(ChassisRecord& chassis, const std::string& label, Segment source_segment, Line source_line,
             Segment destination_segment, Line destination_line) {
    if (chassis.fault) return PXISA_TRIG_FAULTED;
    TriggerLine* l = chassis.find_line(destination_segment, destination_line);
    if (!l) return PXISA_TRIG_INVALID;
    const LineSource source{source_segment, source_line};
    const auto& allowed = l->allowed_sources;
    // Comes before the ownership test, so an unmapped source answers NO_ROUTE even when the
    // destination is free. The source line's own reservation is not examined.
    if (std::find(allowed.begin(), allowed.end(), source) == allowed.end()) return PXISA_TRIG_NO_ROUTE;
    if (l->state == kPXISA_Trig_NotReserved || l->owner != label) return PXISA_TRIG_NOT_RESERVED;
    if (l->state == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;
    const int r = route_line(chassis, source_segment, source_line, destination_segment, destination_line);
    if (r != 0) return r;
    l->state = kPXISA_Trig_Routed;
    l->source_segment = source_segment;
    l->source_line = source_line;
    return PXISA_TRIG_SUCCESS;
}

int ClearRoute(ChassisRecord& chassis, const std::string& label, Segment destination_segment, Line destination_line) {
    if (chassis.fault) return PXISA_TRIG_FAULTED;
    TriggerLine* l = chassis.find_line(destination_segment, destination_line);
    if (!l) return PXISA_TRIG_INVALID;
    // A free or merely reserved line answers INVALID whoever asks; the label matters only for a
    // routed line.
    if (l->state != kPXISA_Trig_Routed) return PXISA_TRIG_INVALID;
    if (l->owner != label) return PXISA_TRIG_OTHER_LABEL;
    const int r = clear_line(chassis, destination_segment, destination_line);
    if (r != 0) return r;
    // The line stays reserved and in its owner's list, and names itself as source again. Giving it
    // up takes a separate release.
    l->state = kPXISA_Trig_Reserved;
    l->source_segment = l->segment;
    l->source_line = l->line;
    return PXISA_TRIG_SUCCESS;
}

}  // namespace qor::svc
