#include "svc/line_table.h"

#include <algorithm>

namespace qor::svc {
namespace {

constexpr int kOk = 0;
constexpr int kNoBridge = -2;
constexpr int kInvalid = -3;
constexpr int kNotReserved = -4;
constexpr int kAlreadyYours = -5;
constexpr int kRouted = -6;
constexpr int kOtherOwner = -7;
constexpr int kFaulted = -8;

void take(ChassisRecord& chassis, TriggerLine& l, const std::string& label) {
    chassis.owner_lists[label].push_back(&l);
    l.state = kPXISA_Trig_Reserved;
    l.owner = label;
}

void free_line(TriggerLine& l) {
    l.state = kPXISA_Trig_NotReserved;
    l.owner.clear();
    l.source_bus = l.bus;
    l.source_line = l.line;
}

// A bridge status other than 0 decides the fault flag: only -8 means the chassis is gone.
int bridge_result(ChassisRecord& chassis, int status) {
    if (status != 0) chassis.fault = status == kFaulted;
    return status;
}

int route_line(ChassisRecord& chassis, int sb, int sl, int db, int dl) {
    if (!chassis.bridge_control) return bridge_result(chassis, -1);
    return bridge_result(chassis, chassis.bridge_control->RouteLine(sb, sl, db, dl));
}

int clear_line(ChassisRecord& chassis, int db, int dl) {
    if (!chassis.bridge_control) return bridge_result(chassis, -1);
    return bridge_result(chassis, chassis.bridge_control->ClearLine(db, dl));
}

}  // namespace

int SetReservation(ChassisRecord& chassis, const std::string& label, int bus, int line,
                   int reserve) {
    if (chassis.fault) return kFaulted;
    if (reserve != 0 && reserve != 1) return kInvalid;
    TriggerLine* l = chassis.find_line(bus, line);
    if (!l) return kInvalid;
    if (l->state == kPXISA_Trig_NotReserved) {
        if (reserve == 0) return kNotReserved;
        take(chassis, *l, label);
        return kOk;
    }
    if (l->owner != label) return kOtherOwner;
    if (reserve == 1) return kAlreadyYours;
    if (l->state == kPXISA_Trig_Routed) return kRouted;
    auto it = chassis.owner_lists.find(label);
    if (it != chassis.owner_lists.end()) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), l), list.end());
        if (list.empty()) chassis.owner_lists.erase(it);
    }
    free_line(*l);
    return kOk;
}

IndexedStatus SetReservationMultiple(ChassisRecord& chassis, const std::string& label,
                                     const std::vector<int>& buses,
                                     const std::vector<int>& lines) {
    if (chassis.fault) return {kFaulted, -1};
    const size_t count = std::min(buses.size(), lines.size());
    std::vector<TriggerLine*> wanted;
    wanted.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        TriggerLine* l = chassis.find_line(buses[k], lines[k]);
        if (!l || std::find(wanted.begin(), wanted.end(), l) != wanted.end())
            return {kInvalid, int(k)};
        wanted.push_back(l);
    }
    if (buses.size() != lines.size()) return {kInvalid, int(count)};
    for (size_t k = 0; k < count; ++k) {
        const TriggerLine& l = *wanted[k];
        if (l.state != kPXISA_Trig_NotReserved)
            return {l.owner == label ? kAlreadyYours : kOtherOwner, int(k)};
    }
    for (TriggerLine* l : wanted) take(chassis, *l, label);
    return {kOk, -1};
}

LineInformation GetLineInformation(ChassisRecord& chassis, int bus, int line) {
    if (chassis.fault) return {kFaulted, 0, 0, 0, {}};
    const TriggerLine* l = chassis.find_line(bus, line);
    if (!l) return {kInvalid, 0, 0, 0, {}};
    return {kOk, l->state, l->source_bus, l->source_line, l->owner};
}

int ClearAllRoutesAndReservations(ChassisRecord& chassis, const std::string& label) {
    if (chassis.fault) return kFaulted;
    auto it = chassis.owner_lists.find(label);
    if (it == chassis.owner_lists.end()) return kOk;
    auto& list = it->second;
    while (!list.empty()) {
        TriggerLine& l = *list.front();
        if (l.state == kPXISA_Trig_Routed) {
            const int r = clear_line(chassis, l.bus, l.line);
            if (r != 0) return r;
        }
        free_line(l);
        list.erase(list.begin());
    }
    chassis.owner_lists.erase(it);
    return kOk;
}

int SetRoute(ChassisRecord& chassis, const std::string& label, int source_bus, int source_line,
             int destination_bus, int destination_line) {
    if (chassis.fault) return kFaulted;
    TriggerLine* l = chassis.find_line(destination_bus, destination_line);
    if (!l) return kInvalid;
    const LineSource source{source_bus, source_line};
    const auto& allowed = l->allowed_sources;
    if (std::find(allowed.begin(), allowed.end(), source) == allowed.end()) return kNoBridge;
    if (l->state == kPXISA_Trig_NotReserved || l->owner != label) return kNotReserved;
    if (l->state == kPXISA_Trig_Routed) return kRouted;
    const int r = route_line(chassis, source_bus, source_line, destination_bus, destination_line);
    if (r != 0) return r;
    l->state = kPXISA_Trig_Routed;
    l->source_bus = source_bus;
    l->source_line = source_line;
    return kOk;
}

int ClearRoute(ChassisRecord& chassis, const std::string& label, int destination_bus,
               int destination_line) {
    if (chassis.fault) return kFaulted;
    TriggerLine* l = chassis.find_line(destination_bus, destination_line);
    if (!l) return kInvalid;
    if (l->state != kPXISA_Trig_Routed) return kInvalid;
    if (l->owner != label) return kOtherOwner;
    const int r = clear_line(chassis, destination_bus, destination_line);
    if (r != 0) return r;
    l->state = kPXISA_Trig_Reserved;
    l->source_bus = l->bus;
    l->source_line = l->line;
    return kOk;
}

}  // namespace qor::svc
