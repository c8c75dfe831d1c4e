// pxitrig: the trigger lines of a chassis from a shell, through the trigger manager DLL loaded by
// its installed path as an application loads it.
#define PXISA_CHASSISTRIG_NO_PROTOTYPES
#include <windows.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorbase/number.h"
#include "qorpxi/pxisa_chassistrig.h"
#include "qorpxi/trigger_text.h"
#include "qortools/cli.h"
#include "system_root.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kClientDll = "C:\\Windows\\System32\\QORPXITrigMgr.dll";
constexpr const char* kExpressDll = "C:\\Windows\\System32\\QORPXIeTMDu.dll";
constexpr const char* kTriggerStateDevice = "\\\\.\\QORTMDRVSYS";
constexpr int kMaxBuses = 32;

const char* meaning(int32_t status) {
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

struct Api {
    PXISA_ChassisTrig_OpenChassis_t open = nullptr;
    PXISA_ChassisTrig_CloseChassis_t close = nullptr;
    PXISA_ChassisTrig_SetReservation_t reserve = nullptr;
    PXISA_ChassisTrig_SetReservationMultiple_t reserve_many = nullptr;
    PXISA_ChassisTrig_SetRoute_t route = nullptr;
    PXISA_ChassisTrig_ClearRoute_t unroute = nullptr;
    PXISA_ChassisTrig_GetLineInformation_t info = nullptr;
    PXISA_ChassisTrig_ClearAllRoutesAndReservations_t clear = nullptr;
};

template <class T>
bool bind(HMODULE module, const char* name, T& fn) {
    fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return fn != nullptr;
}

std::optional<Api> load(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return std::nullopt;
    }
    Api a;
    if (bind(module, "PXISA_ChassisTrig_OpenChassis", a.open) &&
        bind(module, "PXISA_ChassisTrig_CloseChassis", a.close) &&
        bind(module, "PXISA_ChassisTrig_SetReservation", a.reserve) &&
        bind(module, "PXISA_ChassisTrig_SetReservationMultiple", a.reserve_many) &&
        bind(module, "PXISA_ChassisTrig_SetRoute", a.route) &&
        bind(module, "PXISA_ChassisTrig_ClearRoute", a.unroute) &&
        bind(module, "PXISA_ChassisTrig_GetLineInformation", a.info) &&
        bind(module, "PXISA_ChassisTrig_ClearAllRoutesAndReservations", a.clear))
        return a;
    error = path + " lacks a PXISA_ChassisTrig_* function";
    return std::nullopt;
}

// One line of output: the status with its meaning, plus what the command found.
int report(bool json, int32_t status, Json extra = Json::object()) {
    std::string text = meaning(status);
    if (status == PXISA_TRIG_NOT_COMPLETED) {
        std::string hint = qor::trigtext::service_hint();
        if (!hint.empty()) text += " (" + hint + ")";
    }
    if (json) {
        Json out = {{"status", status}, {"meaning", text}};
        out.update(extra);
        std::cout << out.dump() << "\n";
    } else if (status == 0) {
        std::cout << "ok\n";
    } else {
        std::cout << "failed: " << status << " " << text << "\n";
        if (extra.contains("index")) std::cout << "first failing element: " << extra["index"].get<int>() << "\n";
    }
    return status == 0 ? 0 : 1;
}

// Every bus the chassis has, whatever their numbers: a bus whose line 0 is refused as invalid is
// not there.
int status_table(const Api& api, int32_t h, bool json) {
    Json lines = Json::array();
    int32_t failure = 0;
    for (int32_t bus = 1; bus <= kMaxBuses && failure == 0; ++bus) {
        for (int32_t line = 0; line < 8; ++line) {
            int32_t state = -1, sbus = -1, sline = -1;
            char owner[PXISA_TRIG_LABEL_BUFFER] = "";
            int32_t st = api.info(h, bus, line, &state, &sbus, &sline, owner);
            if (st == PXISA_TRIG_INVALID && line == 0) break;
            if (st != 0) {
                failure = st;
                break;
            }
            Json row = {{"bus", bus}, {"line", line}, {"state", qor::trigtext::state_name(state)}, {"owner", owner}};
            row["source"] = state == kPXISA_Trig_Routed ? Json{{"bus", sbus}, {"line", sline}} : Json();
            lines.push_back(row);
        }
    }
    if (failure != 0) return report(json, failure);
    if (json) return report(true, 0, Json{{"lines", lines}});
    std::printf("%-4s %-5s %-13s %-20s %s\n", "BUS", "LINE", "STATE", "OWNER", "SOURCE");
    for (const auto& r : lines) {
        std::string source = r["source"].is_null() ? ""
                                                   : std::to_string(r["source"]["bus"].get<int>()) + ":" +
                                                         std::to_string(r["source"]["line"].get<int>());
        std::printf("%-4d %-5d %-13s %-20s %s\n", r["bus"].get<int>(), r["line"].get<int>(),
                    r["state"].get<std::string>().c_str(), r["owner"].get<std::string>().c_str(), source.c_str());
    }
    return 0;
}

// The PXI Express trigger manager shares its table through the trigger state driver; without the
// driver's device each process works on a table of its own.
bool uses_private_table(const std::string& dll) {
    std::string_view a = dll, b = kExpressDll;
    auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end(), same)) return false;
    HANDLE device = CreateFileA(kTriggerStateDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return true;
    CloseHandle(device);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"pxitrig: reserve, route and inspect PXI trigger lines"};
    std::string root, label = "pxitrig", dll;
    int chassis = 1;
    bool json = false, express = false;
    app.add_option("--root", root, "system root (default: QORPXI_ROOT)");
    app.add_option("--chassis", chassis, "chassis number")->capture_default_str()->check(qor::tools::whole_number());
    app.add_option("--label", label, "client label that owns reservations")->capture_default_str();
    app.add_flag("--json", json, "machine-readable output");
    app.add_flag("--pxie", express, std::string("use the PXI Express trigger manager (") + kExpressDll + ")");
    app.add_option("--dll", dll, "trigger manager DLL to load, a Windows path");
    app.require_subcommand(1);

    int bus = 0, line = 0, dbus = 0, dline = 0;
    std::vector<std::string> pairs;
    auto* status = app.add_subcommand("status", "every segment and line: state, owner, source");
    auto* reserve = app.add_subcommand("reserve", "reserve a line");
    auto* release = app.add_subcommand("release", "release a line");
    for (auto* c : {reserve, release}) {
        c->add_option("BUS", bus)->required()->check(qor::tools::whole_number());
        c->add_option("LINE", line)->required()->check(qor::tools::whole_number());
    }
    auto* many = app.add_subcommand("reserve-many", "reserve several lines at once");
    many->add_option("BUS:LINE", pairs)->required();
    auto* route = app.add_subcommand("route", "drive DSTBUS DSTLINE from SRCBUS SRCLINE");
    route->add_option("SRCBUS", bus)->required()->check(qor::tools::whole_number());
    route->add_option("SRCLINE", line)->required()->check(qor::tools::whole_number());
    route->add_option("DSTBUS", dbus)->required()->check(qor::tools::whole_number());
    route->add_option("DSTLINE", dline)->required()->check(qor::tools::whole_number());
    auto* unroute = app.add_subcommand("unroute", "clear the route onto a line");
    unroute->add_option("BUS", dbus)->required()->check(qor::tools::whole_number());
    unroute->add_option("LINE", dline)->required()->check(qor::tools::whole_number());
    auto* clear = app.add_subcommand("clear",
                                     "clear the routes and reservations of this label on the chassis "
                                     "(other labels' lines stay)");
    if (auto code = qor::tools::parse(app, argc, argv)) return *code;

    if (std::string error; !select_system_root(root, error)) {
        std::cerr << "pxitrig: " << error << "\n";
        return 2;
    }
    std::vector<int32_t> buses, lines;
    for (const auto& p : pairs) {
        const size_t colon = p.find(':');
        const auto b = qor::base::parse_signed(std::string_view(p).substr(0, colon), INT32_MIN, INT32_MAX);
        const auto l = colon == p.npos
                           ? std::nullopt
                           : qor::base::parse_signed(std::string_view(p).substr(colon + 1), INT32_MIN, INT32_MAX);
        if (!b || !l) {
            std::cerr << "pxitrig: " << p << " is not BUS:LINE\n";
            return 2;
        }
        buses.push_back(int32_t(*b));
        lines.push_back(int32_t(*l));
    }
    const std::string path = dll.empty() ? (express ? kExpressDll : kClientDll) : dll;
    // The client library reaches whatever answers on the service's port, which may be another
    // system's service: this system's trigger manager service must be running first.
    if (dll.empty() && !express) {
        const auto state = qor::trigtext::service_state();
        if (state != qor::trigtext::ServiceState::running) {
            const std::string why =
                "the trigger manager service of " + system_name() + " is not running" +
                (state == qor::trigtext::ServiceState::not_installed ? " (not installed)"
                 : state == qor::trigtext::ServiceState::no_scm      ? " (no service control manager answers)"
                                                                     : "");
            if (json) return report(true, PXISA_TRIG_NOT_COMPLETED, Json{{"error", why}});
            std::cerr << "pxitrig: " << why << "\n";
            return qor::tools::kExitFailed;
        }
    }
    // Looked at before the manager opens the device for itself.
    if (uses_private_table(path))
        std::cerr << "pxitrig: warning: the trigger state driver is not running; reservations and routes stay in "
                     "this process and end with it\n";
    std::string error;
    auto api = load(path, error);
    if (!api) {
        std::cerr << "pxitrig: " << error << "\n";
        return 2;
    }
    int32_t h = -1;
    int32_t st = api->open(chassis, label.c_str(), &h);
    if (st != 0) return report(json, st, Json{{"call", "OpenChassis"}});

    int rc = 0;
    if (*status) {
        rc = status_table(*api, h, json);
    } else if (*reserve || *release) {
        rc = report(json, api->reserve(h, bus, line, *reserve ? 1 : 0));
    } else if (*many) {
        int32_t index = -1;
        st = api->reserve_many(h, static_cast<int32_t>(buses.size()), buses.data(), lines.data(), &index);
        rc = report(json, st, st == 0 ? Json::object() : Json{{"index", index}});
    } else if (*route) {
        rc = report(json, api->route(h, bus, line, dbus, dline));
    } else if (*unroute) {
        rc = report(json, api->unroute(h, dbus, dline));
    } else if (*clear) {
        rc = report(json, api->clear(h));
    }
    // What this label reserved stays with the service after the handle closes.
    api->close(h);
    return rc;
}
