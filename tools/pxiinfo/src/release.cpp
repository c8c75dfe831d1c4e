/*
 * Frees trigger lines in two ways and judges the result by reading the state again. By label, it
 * opens a session under that very label at the chassis' trigger manager, clears it and closes it;
 * the leaked variant first gathers the owners on the chassis and passes on those whose process is
 * gone. By register, it compares the bridge words with the routes the manager records, and
 * rewrites only words that drive a line without a record. Chassis whose model has no trigger
 * manager are passed over.
 */
#include "release.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "collect.h"
#include "deliverables.h"
#include "qorpxi/chassis_bridges.h"
#include "qorpxi/trigger_bridge.h"
#include "qorpxi/trigger_text.h"

namespace qor::pxiinfo {
namespace {

constexpr const char* kViewerLabel = "pxiinfo";

// "seg:line" of every line the label holds on a chassis, as its trigger manager reports them.
Json held_by(const Json& chassis, const std::string& label, std::set<std::string>* owners = nullptr) {
    // The reading is made under the viewer's label, not the one being looked for, so checking does
    // not open a session in the name of the owner.
    const Json t = read_trigger_lines(chassis["number"], chassis["model"], chassis["trigger_buses"], kViewerLabel);
    Json held = Json::array();
    for (const auto& seg : t["segments"])
        for (const auto& l : seg["lines"]) {
            const std::string owner = l.value("owner", "");
            if (owner.empty()) continue;
            if (owners) owners->insert(owner);
            if (owner == label)
                held.push_back(std::to_string(seg["segment"].get<int>()) + ":" + std::to_string(l["line"].get<int>()));
        }
    return held;
}

// Signal 0 delivers nothing and only tests for existence. A process of another user fails with
// EPERM, not ESRCH, and so counts as running.
bool process_gone(long pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

// Zero stands for "names no process", which release_leaked takes as a reason to leave the label
// alone, so any doubtful form returns 0.
long label_pid(const std::string& label) {
    const size_t at = label.rfind('@');
    if (at == std::string::npos) return 0;
    // NAME@PID, or NAME@PID.N for one of a process' several labels (libqorvisa's VISA@PID.SESSION).
    const auto digits = [&](size_t from, size_t to) {
        if (from >= to) return false;
        for (size_t i = from; i < to; ++i)
            if (label[i] < '0' || label[i] > '9') return false;
        return true;
    };
    const size_t dot = label.find('.', at);
    const size_t end = dot == std::string::npos ? label.size() : dot;
    if (dot != std::string::npos && !digits(dot + 1, label.size())) return 0;
    // The difference includes the '@' itself, so 11 admits at most ten digits.
    if (!digits(at + 1, end) || end - at > 11) return 0;
    const long pid = std::strtol(label.c_str() + at + 1, nullptr, 10);
    return pid > 0 ? pid : 0;
}

Json release_label(const std::string& label) {
    Json out = {{"label", label}, {"chassis", Json::array()}, {"released", false}};
    for (const auto& c : described_chassis()) {
        const std::string manager = trigger_manager_for(c["model"]);
        if (manager.empty()) continue;
        const Json held = held_by(c, label);
        if (held.empty()) continue;
        Json r = {{"number", c["number"]}, {"held", held}};
        const TriggerApi& api = trigger_api(manager);
        int32_t h = -1;
        int32_t st = api.open(c["number"].get<int>(), label.c_str(), &h);
        // The session carries the label itself, because the clear acts on what that session's
        // label holds. It is closed whether or not the clear succeeded.
        if (st == 0) {
            st = api.clear_all(h);
            api.close(h);
        }
        r["status"] = st;
        if (st == -1) {
            std::string cause = trigtext::service_hint();
            if (cause.empty()) cause = trigtext::smbus_hint(c["number"].get<int>());
            if (!cause.empty()) r["cause"] = cause;
        }
        r["still_held"] = held_by(c, label);
        out["chassis"].push_back(r);
    }
    // Starting from "not empty" keeps a label that held nothing from being reported as released.
    bool all = !out["chassis"].empty();
    for (const auto& r : out["chassis"]) all = all && r["status"] == 0 && r["still_held"].empty();
    out["released"] = all;
    return out;
}

Json release_leaked() {
    std::set<std::string> owners;
    // The empty label matches no owner, since held_by skips lines without one; the call is made
    // only to fill owners. The set keeps a label found on several lines or chassis from being
    // released twice.
    for (const auto& c : described_chassis())
        if (!trigger_manager_for(c["model"]).empty()) held_by(c, "", &owners);
    Json out = {{"released", Json::array()}, {"kept", Json::array()}, {"unknown", Json::array()}};
    for (const auto& label : owners) {
        const long pid = label_pid(label);
        if (pid == 0)
            out["unknown"].push_back(label);
        else if (!process_gone(pid))
            out["kept"].push_back(label);
        else
            out["released"].push_back(release_label(label));
    }
    return out;
}

namespace {

// The lines of a chassis that the registers drive with no recorded route: "seg:line from seg", and
// the register words with those drives stopped.
struct Orphans {
    Json lines = Json::array();
    uint16_t words[trig::kBridgeCount];
};

Orphans find_orphans(const Json& trigger, const uint16_t (&words)[trig::kBridgeCount]) {
    Orphans o{Json::array(), {words[0], words[1]}};
    for (const auto& seg : trigger["segments"])
        for (auto l : seg["lines"]) {
            const int s = seg["segment"].get<int>(), n = l["line"].get<int>();
            const trig::LineDrivers d = trig::drivers_of(words[0], words[1], trig::Segment(s), trig::Line(n));
            Json driven = Json::array();
            for (int i = 0; i < d.count; ++i) driven.push_back(d.from[i].number());
            l["driven_by"] = driven;
            if (!l.contains("state")) continue;  // the manager did not say: not judged
            for (int from : unrecorded_drivers(l)) {
                const trig::BridgeHop hop = trig::bridge_between(trig::Segment(from), trig::Segment(s));
                o.words[hop.bridge] = trig::with_line(o.words[hop.bridge], trig::Line(n), false, true);
                o.lines.push_back(std::to_string(s) + ":" + std::to_string(n) + " from " + std::to_string(from));
            }
        }
    return o;
}

}  // namespace

Json release_orphans() {
    Json out = {{"chassis", Json::array()}, {"released", true}};
    for (const auto& c : described_chassis()) {
        // With fewer than two trigger buses there is no pair of segments for a bridge to join.
        if (c["trigger_buses"].size() < 2 || trigger_manager_for(c["model"]).empty()) continue;
        const int number = c["number"].get<int>();
        Json r = {{"number", number}, {"cleared", Json::array()}, {"status", 0}, {"error", nullptr}};
        std::string error;
        const auto bridges = trigtext::ChassisBridges::open(number, error);
        const Json trigger = read_trigger_lines(number, c["model"], c["trigger_buses"], kViewerLabel);
        uint16_t words[trig::kBridgeCount] = {};
        int32_t st = SM_SUCCESS;
        for (int b = 0; bridges && b < trig::kBridgeCount && st == SM_SUCCESS; ++b)
            st = bridges->read(trig::kBridgeRegister[b], words[b]);
        // All three inputs are needed to tell an orphan from a recorded route. If one is lacking,
        // nothing is written on this chassis and the loop goes on to the next.
        if (!bridges || trigger["error"].is_string() || st != SM_SUCCESS) {
            r["error"] = !bridges                       ? error
                         : trigger["error"].is_string() ? trigger["error"].get<std::string>()
                                                        : trigtext::bus_failure_text(st);
            out["released"] = false;
            out["chassis"].push_back(r);
            continue;
        }
        const Orphans o = find_orphans(trigger, words);
        // Unchanged registers are not written, and the first failed write stops the loop.
        for (int b = 0; b < trig::kBridgeCount && st == SM_SUCCESS; ++b)
            if (o.words[b] != words[b]) st = bridges->write(trig::kBridgeRegister[b], o.words[b]);
        r["status"] = st;
        if (st != SM_SUCCESS) r["error"] = trigtext::bus_failure_text(st);
        // The PXI Express manager keeps a copy of the registers in its table: its own clear of the
        // viewer's session, which holds nothing, reads them afresh.
        const TriggerApi& api = trigger_api(trigger_manager_for(c["model"]));
        int32_t h = -1;
        if (!o.lines.empty() && api.open(number, kViewerLabel, &h) == 0) {
            api.clear_all(h);
            api.close(h);
        }
        // What the bridges still drive unrecorded, read back.
        uint16_t after[trig::kBridgeCount] = {};
        int32_t back = SM_SUCCESS;
        for (int b = 0; b < trig::kBridgeCount && back == SM_SUCCESS; ++b)
            back = bridges->read(trig::kBridgeRegister[b], after[b]);
        const Json now = read_trigger_lines(number, c["model"], c["trigger_buses"], kViewerLabel);
        // Null means the result could not be read back, as opposed to an empty list, which means
        // nothing is left; the test below accepts only the empty list.
        r["still_driven"] = back == SM_SUCCESS && !now["error"].is_string() ? find_orphans(now, after).lines : Json();
        r["cleared"] = o.lines;
        if (st != SM_SUCCESS || !r["still_driven"].is_array() || !r["still_driven"].empty()) out["released"] = false;
        out["chassis"].push_back(r);
    }
    return out;
}

}  // namespace qor::pxiinfo
