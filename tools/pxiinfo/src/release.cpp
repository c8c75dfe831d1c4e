#include "release.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "collect.h"
#include "deliverables.h"

namespace qor::pxiinfo {
namespace {

constexpr const char* kViewerLabel = "pxiinfo";

// "seg:line" of every line the label holds on a chassis, as its trigger manager reports them.
Json held_by(const Json& chassis, const std::string& label, std::set<std::string>* owners = nullptr) {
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

bool process_gone(long pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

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
        if (st == 0) {
            st = api.clear_all(h);
            api.close(h);
        }
        r["status"] = st;
        r["still_held"] = held_by(c, label);
        out["chassis"].push_back(r);
    }
    bool all = !out["chassis"].empty();
    for (const auto& r : out["chassis"]) all = all && r["status"] == 0 && r["still_held"].empty();
    out["released"] = all;
    return out;
}

Json release_leaked() {
    std::set<std::string> owners;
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

}  // namespace qor::pxiinfo
