// The page's trigger actions (`perform`) with any arguments and label, against a few system
// descriptions, with the trigger manager DLL replaced by a stand-in that records its calls. Every
// input must either be refused before any call, with a message naming the call and why, or become
// exactly the calls it names: OpenChassis under the label, the one call with the page's arguments,
// CloseChassis of the handle opened; and its answer is the status the call returned.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "actions.h"
#include "qorpxi/pxisa_sysmodule.h"
#include "qortest/fuzz_rig.h"
#include "qortest/temp_root.h"

namespace {

using qor::pxiinfo::Action;
using qor::pxiinfo::TriggerApi;
using qor::trigtext::DescribedChassis;
using qortest::fuzz_check;

// The slot-1 module whose system module driver is registered; "KQE-0000" is one nobody serves.
constexpr const char* kServedVendor = "QOR";
constexpr const char* kServedModel = "KQE-8426";

struct Call {
    std::string name;
    std::vector<int32_t> args;
    std::string label;
};

struct StandIn {
    std::vector<Call> calls;
    int32_t open_status = 0;
    int32_t call_status = 0;
    int32_t handle = 0;
};
StandIn g_standin;

int32_t WINAPI open_chassis(int32_t chassis, const char* label, int32_t* handle) {
    g_standin.calls.push_back({"OpenChassis", {chassis}, label ? label : "(null)"});
    if (g_standin.open_status == 0) *handle = g_standin.handle;
    return g_standin.open_status;
}
void WINAPI close_chassis(int32_t h) { g_standin.calls.push_back({"CloseChassis", {h}, {}}); }
int32_t WINAPI set_reservation(int32_t h, int32_t bus, int32_t line, int32_t reserve) {
    g_standin.calls.push_back({"SetReservation", {h, bus, line, reserve}, {}});
    return g_standin.call_status;
}
int32_t WINAPI set_route(int32_t h, int32_t sb, int32_t sl, int32_t db, int32_t dl) {
    g_standin.calls.push_back({"SetRoute", {h, sb, sl, db, dl}, {}});
    return g_standin.call_status;
}
int32_t WINAPI clear_route(int32_t h, int32_t bus, int32_t line) {
    g_standin.calls.push_back({"ClearRoute", {h, bus, line}, {}});
    return g_standin.call_status;
}
int32_t WINAPI line_information(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*, char*) {
    g_standin.calls.push_back({"GetLineInformation", {}, {}});
    return 0;
}
int32_t WINAPI clear_all(int32_t) {
    g_standin.calls.push_back({"ClearAllRoutesAndReservations", {}, {}});
    return 0;
}

TriggerApi g_bound, g_unbound;
std::string g_asked_for;  // the manager perform asked for
bool g_use_bound = true;

const TriggerApi& api_for(const std::string& manager) {
    g_asked_for = manager;
    return g_use_bound ? g_bound : g_unbound;
}

// Descriptions as pxisys.ini gives them: none, one PXI chassis, two PXI Express chassis (one
// with a slot-1 module nobody serves), a model no manager serves, and one without segments.
std::vector<std::vector<DescribedChassis>> descriptions() {
    return {
        {},
        {{1, "KQV20", {1, 2, 3}, "", ""}},
        {{1, "KQV20A", {1, 2}, kServedVendor, kServedModel}, {3, "KQV11A", {1, 2, 3, 4}, "QOR", "KQE-0000"}},
        {{2, "XYZ-9", {1}, "", ""}},
        {{1, "KQV11A", {}, "", ""}},
    };
}

struct Rig {
    qortest::TempRoot root;
    std::vector<std::vector<DescribedChassis>> systems = descriptions();

    Rig() {
        HKEY key = nullptr;
        const std::string path = std::string(PXISA_SM_REGISTRY_PATH) + "\\" + kServedVendor + "\\" + kServedModel;
        const char* dll = "C:\\Windows\\System32\\QORPXIeSMDu.dll";
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ||
            RegSetValueExA(key, PXISA_SM_LIBRARY_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll),
                           DWORD(std::strlen(dll) + 1)))
            fuzz_check(false);
        RegCloseKey(key);
        g_bound.open = open_chassis;
        g_bound.close = close_chassis;
        g_bound.info = line_information;
        g_bound.clear_all = clear_all;
        g_bound.reserve = set_reservation;
        g_bound.route = set_route;
        g_bound.unroute = clear_route;
        g_unbound.error = "cannot load the manager (error 126)";
    }
};

// Mostly near the valid ranges, sometimes any 32-bit value.
int32_t number(qortest::FuzzReader& in) {
    const uint8_t b = in.byte();
    return b & 0x80 ? int32_t(in.word()) : int32_t(b & 0x0F) - 2;
}

const DescribedChassis* find(const std::vector<DescribedChassis>& system, int chassis) {
    for (const auto& c : system)
        if (c.number == chassis) return &c;
    return nullptr;
}

bool has_segment(const DescribedChassis* c, int segment) {
    if (!c || c->segments.empty()) return true;
    for (int s : c->segments)
        if (s == segment) return true;
    return false;
}

// Whether the arguments can reach the manager, judged from the description directly.
bool admissible(const std::vector<DescribedChassis>& system, const std::string& label, const Action& a,
                std::string& manager) {
    const DescribedChassis* c = find(system, a.chassis);
    manager = c ? qor::trigtext::manager_for(c->model) : "";
    const size_t limit = qor::trigtext::label_limit(manager);
    if (!system.empty() && !c) return false;
    if (label.empty() || label.find('\0') != std::string::npos || (limit && label.size() > limit)) return false;
    if (a.line < 0 || a.line > 7 || !has_segment(c, a.segment)) return false;
    if (a.verb == Action::route) {
        if (!has_segment(c, a.from)) return false;
        const bool bridged = c && c->segments.size() > 1 && !c->slot1_model.empty();
        if (bridged && c->slot1_model != kServedModel) return false;
    }
    return !manager.empty() && g_use_bound;
}

std::vector<int32_t> expected_args(const Action& a, int32_t h) {
    switch (a.verb) {
    case Action::reserve: return {h, a.segment, a.line, 1};
    case Action::unreserve: return {h, a.segment, a.line, 0};
    case Action::route: return {h, a.from, a.line, a.segment, a.line};
    case Action::unroute: return {h, a.segment, a.line};
    }
    return {};
}

const char* expected_name(const Action& a) {
    return a.verb == Action::route ? "SetRoute" : a.verb == Action::unroute ? "ClearRoute" : "SetReservation";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    qortest::FuzzReader in{data, size};
    const uint8_t head = in.byte();
    const auto& system = rig.systems[head % rig.systems.size()];
    g_use_bound = (head & 0x80) == 0;
    Action a;
    a.verb = Action::Verb(in.byte() % 4);
    a.chassis = number(in);
    a.segment = number(in);
    a.line = number(in);
    a.from = number(in);
    const uint8_t statuses = in.byte();
    g_standin = {};
    g_standin.open_status = statuses & 0x01 ? int32_t(in.word()) : 0;
    g_standin.call_status = statuses & 0x02 ? int32_t(in.word()) : 0;
    g_standin.handle = int32_t(in.word());
    const std::string label(reinterpret_cast<const char*>(in.p), in.n);
    g_asked_for.clear();

    const auto answer = qor::pxiinfo::perform(label, a, system, api_for);
    const std::string call = answer.at("call").get<std::string>();
    const std::string message = answer.at("message").get<std::string>();
    fuzz_check(call.rfind(expected_name(a), 0) == 0);
    fuzz_check(message.rfind(call.substr(0, call.find(' ')), 0) == 0 || message.rfind("OpenChassis ", 0) == 0);

    std::string manager;
    const bool admit = admissible(system, label, a, manager);
    if (answer.at("status").is_null()) {
        // Refused before any call, saying why after the call's own text.
        fuzz_check(!admit);
        fuzz_check(g_standin.calls.empty());
        fuzz_check(message.size() > call.size() + 2 && message.compare(0, call.size() + 2, call + ": ") == 0);
        return 0;
    }
    fuzz_check(admit);
    fuzz_check(g_asked_for == manager);
    const auto& calls = g_standin.calls;
    fuzz_check(!calls.empty() && calls[0].name == "OpenChassis" && calls[0].args == std::vector<int32_t>{a.chassis});
    fuzz_check(calls[0].label == label);
    const int32_t status = answer.at("status").get<int32_t>();
    if (g_standin.open_status != 0) {
        // A chassis that does not open is left alone.
        fuzz_check(calls.size() == 1 && status == g_standin.open_status);
        return 0;
    }
    fuzz_check(calls.size() == 3);
    fuzz_check(calls[1].name == expected_name(a) && calls[1].args == expected_args(a, g_standin.handle));
    fuzz_check(calls[2].name == "CloseChassis" && calls[2].args == std::vector<int32_t>{g_standin.handle});
    fuzz_check(status == g_standin.call_status);
    fuzz_check((message == call + ": done") == (status == 0));
    return 0;
}
