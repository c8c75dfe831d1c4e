/*
 * Turns one requested trigger action into a single call on the chassis' trigger manager and
 * reports the outcome as JSON. The readable call text is built first, because refusals and results
 * both quote it. Then the arguments are checked, the manager is bound, and only after that is a
 * handle opened, used once and closed. A null status means the action stopped before OpenChassis;
 * a number is what the manager answered.
 */
#include "actions.h"

namespace qor::pxiinfo {
namespace {

std::string at(int segment, int line) { return std::to_string(segment) + ":" + std::to_string(line); }

std::string call_text(const Action& a) {
    switch (a.verb) {
    case Action::reserve: return "SetReservation " + at(a.segment, a.line);
    case Action::unreserve: return "SetReservation " + at(a.segment, a.line) + " release";
    case Action::route: return "SetRoute " + at(a.from, a.line) + " -> " + at(a.segment, a.line);
    case Action::unroute: return "ClearRoute " + at(a.segment, a.line);
    }
    return {};
}

Json refused(const std::string& call, const std::string& why) {
    return {{"call", call}, {"status", nullptr}, {"message", call + ": " + why}};
}

}  // namespace

Json perform(const std::string& label, const Action& a, const std::vector<trigtext::DescribedChassis>& system,
             TriggerApiFor api_for) {
    const std::string call = call_text(a);
    std::string manager;
    for (const auto& c : system)
        if (c.number == a.chassis) manager = trigtext::manager_for(c.model);
    std::vector<std::string> checks = {
        trigtext::check_chassis(a.chassis, system), trigtext::check_label(label, trigtext::label_limit(manager)),
        trigtext::check_segment(a.chassis, a.segment, system), trigtext::check_line(a.line)};
    if (a.verb == Action::route) {
        checks.push_back(trigtext::check_segment(a.chassis, a.from, system));
        checks.push_back(trigtext::check_reachable(a.chassis, system));
    }
    // The first failing check in list order is the one reported, and argument errors come before a
    // missing manager.
    for (const auto& why : checks)
        if (!why.empty()) return refused(call, why);
    if (manager.empty())
        return refused(call, "chassis " + std::to_string(a.chassis) + ": no trigger manager serves it");
    const TriggerApi& api = api_for(manager);
    if (!api.bound()) return refused(call, api.error);
    int32_t h = -1;
    int32_t st = api.open(a.chassis, label.c_str(), &h);
    // The open failed, so there is no handle to close on this path.
    if (st != 0)
        return {{"call", call},
                {"status", st},
                {"message", "OpenChassis " + std::to_string(a.chassis) + ": " + std::to_string(st) + " " +
                                trigtext::call_meaning("OpenChassis", st)}};
    switch (a.verb) {
    case Action::reserve: st = api.reserve(h, a.segment, a.line, 1); break;
    case Action::unreserve: st = api.reserve(h, a.segment, a.line, 0); break;
    case Action::route: st = api.route(h, a.from, a.line, a.segment, a.line); break;
    case Action::unroute: st = api.unroute(h, a.segment, a.line); break;
    }
    // The label keeps what it reserved after its handle closes.
    api.close(h);
    // Cuts "SetRoute 2:4 -> 3:4" at the first space to "SetRoute", the name under which
    // call_meaning looks up the status.
    const std::string name = call.substr(0, call.find(' '));
    return {
        {"call", call},
        {"status", st},
        {"message",
         call + ": " + (st == 0 ? std::string("done") : std::to_string(st) + " " + trigtext::call_meaning(name, st))}};
}

}  // namespace qor::pxiinfo
