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
#include <string>
#include <string_view>
#include <vector>

#include "qorpxi/pxisa_chassistrig.h"
#include "qorpxi/trigger_args.h"
#include "qorpxi/trigger_binding.h"
#include "qorpxi/trigger_text.h"
#ifdef QOR_BUS_PROBE
#include "qorpxi/chassis_bridges.h"
#endif
#include "system_root.h"

namespace {

using Json = nlohmann::ordered_json;
namespace tt = qor::trigtext;

constexpr const char* kTriggerStateDevice = "\\\\.\\QORTMDRVSYS";
constexpr int kMaxSegments = 32;
constexpr const char* kExitCodes = "Exit codes: 0 done, 1 the operation failed, 2 usage or loading error.";

// A call of the trigger manager and what it was given, for the messages: "SetRoute 1:4 -> 2:4".
struct Call {
    std::string name;
    std::string args;
    std::string text() const { return args.empty() ? name : name + " " + args; }
};

std::string at(int segment, int line) { return std::to_string(segment) + ":" + std::to_string(line); }

// The chassis the command works on, and whether its manager is the service's client library, for
// the cause of a call that did not complete.
int g_chassis = 1;
bool g_service = true;

// Why a call did not complete, when that can be told: the service is down, or the chassis' SMBus
// does not answer the bridge device now (a passing failure is gone by the time it is asked).
std::string not_completed(std::string text) {
    const std::string service = g_service ? tt::service_hint() : "";
    if (!service.empty()) return text + " (" + service + ")";
#ifdef QOR_BUS_PROBE
    const std::string bus = tt::smbus_hint(g_chassis);
    if (!bus.empty()) return text + ": " + bus;
#endif
    return text;
}

// What a status means for this call, with why it did not complete when that can be told.
std::string explain(const Call& call, int32_t status) {
    const std::string text = tt::call_meaning(call.name, status);
    return status == PXISA_TRIG_NOT_COMPLETED ? not_completed(text) : text;
}

// One line of output: the call, its status with its meaning, plus what the command found.
int report(bool json, const Call& call, int32_t status, Json extra = Json::object()) {
    const std::string text = explain(call, status);
    if (json) {
        Json out = {{"status", status}, {"meaning", text}, {"call", call.name}};
        out.update(extra);
        std::cout << out.dump() << "\n";
    } else if (status == 0) {
        std::cout << "ok\n";
    } else {
        std::cout << "failed: " << call.text() << ": " << status << " " << text << "\n";
        if (extra.contains("element"))
            std::cout << "first failing element: " << extra["element"].get<std::string>() << "\n";
    }
    return status == 0 ? 0 : 1;
}

// An argument out of its range, found before any call: a usage error.
int refuse(bool json, const Call& call, const std::string& why) {
    if (json)
        std::cout << Json{{"status", nullptr}, {"call", call.name}, {"error", why}}.dump() << "\n";
    else
        std::cerr << "pxitrig: " << call.text() << ": " << why << "\n";
    return 2;
}

// Every segment the chassis has, whatever their numbers: a segment whose line 0 is refused as
// invalid is not there.
int status_table(const qor::trigbind::Entries& api, int32_t h, bool json) {
    Json lines = Json::array();
    int32_t failure = 0;
    Call call{"GetLineInformation", ""};
    for (int32_t seg = 1; seg <= kMaxSegments && failure == 0; ++seg) {
        for (int32_t line = 0; line < tt::kLinesPerSegment; ++line) {
            int32_t state = -1, sseg = -1, sline = -1;
            char owner[PXISA_TRIG_LABEL_BUFFER] = "";
            int32_t st = api.info(h, seg, line, &state, &sseg, &sline, owner);
            if (st == PXISA_TRIG_INVALID && line == 0) break;
            if (st != 0) {
                failure = st;
                call.args = at(seg, line);
                break;
            }
            Json row = {{"segment", seg}, {"line", line}, {"state", tt::state_name(state)}, {"owner", owner}};
            row["source"] = state == kPXISA_Trig_Routed ? Json{{"segment", sseg}, {"line", sline}} : Json();
            lines.push_back(row);
        }
    }
    if (failure != 0) return report(json, call, failure);
    if (json) return report(true, call, 0, Json{{"lines", lines}});
    std::printf("%-8s %-5s %-13s %-20s %s\n", "SEGMENT", "LINE", "STATE", "OWNER", "SOURCE");
    for (const auto& r : lines) {
        std::string source =
            r["source"].is_null() ? "" : at(r["source"]["segment"].get<int>(), r["source"]["line"].get<int>());
        std::printf("%-8d %-5d %-13s %-20s %s\n", r["segment"].get<int>(), r["line"].get<int>(),
                    r["state"].get<std::string>().c_str(), r["owner"].get<std::string>().c_str(), source.c_str());
    }
    return 0;
}

bool same_path(std::string_view a, std::string_view b) {
    auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// The PXI Express trigger manager shares its table through the trigger state driver; without the
// driver's device each process works on a table of its own.
bool is_express(const std::string& dll) { return same_path(dll, tt::kExpressDll); }

bool uses_private_table(const std::string& dll) {
    if (!is_express(dll)) return false;
    HANDLE device = CreateFileA(kTriggerStateDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return true;
    CloseHandle(device);
    return false;
}

// The first word that is neither an option nor an option's value, when it names no subcommand.
std::string unknown_subcommand(int argc, char** argv, const CLI::App& app) {
    static const char* const kWithValue[] = {"--root", "--chassis", "--label", "--dll"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-", 0) == 0) {
            if (a.find('=') == std::string::npos &&
                std::find(std::begin(kWithValue), std::end(kWithValue), a) != std::end(kWithValue))
                ++i;
            continue;
        }
        for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->get_name() == a) return {};
        return a;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"pxitrig: reserve, route and inspect PXI trigger lines"};
    app.footer(std::string("A route drives a line of one segment from the line of the same number of a neighbouring "
                           "segment; reserve the destination line first. Lines are 0-7; a KQV20 or KQV20A has "
                           "segments 1-3. ") +
               kExitCodes);
    std::string root, label = "pxitrig", dll;
    int chassis = 1;
    bool json = false, express = false;
    app.add_option("--root", root, "system root (default: QORPXI_ROOT)");
    app.add_option("--chassis", chassis, "chassis number, 1 up to the chassis the system has")->capture_default_str();
    app.add_option("--label", label, "client label that owns reservations: 1-255 characters, 1-39 with --pxie")
        ->capture_default_str();
    app.add_flag("--json", json, "machine-readable output");
    app.add_flag("--pxie", express,
                 std::string("use the PXI Express trigger manager (") + tt::kExpressDll +
                     ") that serves KQV20A and KQV11A chassis; without it the PXI trigger "
                     "manager serves KQV20 chassis");
    app.add_option("--dll", dll, "trigger manager DLL to load, a Windows path");
    app.require_subcommand(1);

    int seg = 0, line = 0, dseg = 0, dline = 0;
    std::vector<std::string> pairs;
    const std::string ranges = "SEGMENT is one of the chassis' segments (1-3 on a KQV20 or KQV20A); LINE is 0-7. ";
    auto* status = app.add_subcommand("status", "every segment and line: state, owner, source");
    auto* reserve = app.add_subcommand("reserve", "reserve a line for this label (SetReservation)");
    auto* release = app.add_subcommand("release", "release a line this label reserved (SetReservation)");
    for (auto* c : {reserve, release}) {
        c->add_option("SEGMENT", seg, "trigger bus segment")->required();
        c->add_option("LINE", line, "trigger line, 0-7")->required();
    }
    auto* many = app.add_subcommand("reserve-many",
                                    "reserve several lines at once, all or none "
                                    "(SetReservationMultiple)");
    many->add_option("SEGMENT:LINE", pairs, "lines to reserve, e.g. 1:0 2:5")->required();
    auto* route = app.add_subcommand("route",
                                     "drive DSTSEGMENT DSTLINE from SRCSEGMENT SRCLINE (SetRoute); the "
                                     "destination line must be reserved by this label");
    route->add_option("SRCSEGMENT", seg, "segment that drives")->required();
    route->add_option("SRCLINE", line, "its line, 0-7")->required();
    route->add_option("DSTSEGMENT", dseg, "a neighbouring segment, driven")->required();
    route->add_option("DSTLINE", dline, "its line: the same number as SRCLINE")->required();
    auto* unroute = app.add_subcommand("unroute", "clear the route onto a line (ClearRoute)");
    unroute->add_option("SEGMENT", dseg, "trigger bus segment")->required();
    unroute->add_option("LINE", dline, "trigger line, 0-7")->required();
    auto* clear = app.add_subcommand("clear",
                                     "clear the routes and reservations of this label on the chassis "
                                     "(other labels' lines stay) (ClearAllRoutesAndReservations)");
    for (auto* c : {status, reserve, release, many, route, unroute, clear}) c->footer(ranges + kExitCodes);

    if (const std::string word = unknown_subcommand(argc, argv, app); !word.empty()) {
        std::cerr << "pxitrig: unknown subcommand \"" << word
                  << "\" (one of: status, reserve, release, reserve-many, route, unroute, clear; see --help)\n";
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is not an error; every usage error exits 2, as documented.
        return app.exit(e) == 0 ? 0 : 2;
    }

    g_chassis = chassis;
    if (std::string error; !select_system_root(root, error)) {
        std::cerr << "pxitrig: " << error << "\n";
        return 2;
    }
    std::vector<int32_t> segs, lines;
    for (const auto& p : pairs) {
        int s = 0, l = 0;
        char end = 0;
        if (std::sscanf(p.c_str(), "%d:%d%c", &s, &l, &end) != 2) {
            std::cerr << "pxitrig: " << p << " is not SEGMENT:LINE\n";
            return 2;
        }
        segs.push_back(s);
        lines.push_back(l);
    }
    const std::string path = dll.empty() ? (express ? tt::kExpressDll : tt::kClientDll) : dll;
    g_service = !is_express(path);

    // The ranges the system description gives, checked before any call.
    Call call;
    if (*status) call = {"GetLineInformation", ""};
    if (*reserve || *release) call = {"SetReservation", at(seg, line)};
    if (*many) call = {"SetReservationMultiple", ""};
    if (*route) call = {"SetRoute", at(seg, line) + " -> " + at(dseg, dline)};
    if (*unroute) call = {"ClearRoute", at(dseg, dline)};
    if (*clear) call = {"ClearAllRoutesAndReservations", ""};
    const auto system = tt::described_system();
    const Call open_call{"OpenChassis", std::to_string(chassis)};
    for (const std::string& why : {tt::check_chassis(chassis, system), tt::check_label(label, tt::label_limit(path)),
                                   tt::check_manager(chassis, path, system)})
        if (!why.empty()) return refuse(json, open_call, why);
    // A route needs the chassis' bridges, which only its slot-1 module's driver reaches.
    if (*route)
        if (const std::string why = tt::check_reachable(chassis, system); !why.empty()) return refuse(json, call, why);
    std::vector<std::pair<int, int>> checked;
    if (*reserve || *release || *route) checked.push_back({seg, line});
    if (*route || *unroute) checked.push_back({dseg, dline});
    for (size_t i = 0; i < segs.size(); ++i) checked.push_back({segs[i], lines[i]});
    for (size_t i = 0; i < checked.size(); ++i) {
        const auto [s, l] = checked[i];
        const Call shown = *many ? Call{call.name, pairs[i]} : call;
        for (const std::string& why : {tt::check_segment(chassis, s, system), tt::check_line(l)})
            if (!why.empty()) return refuse(json, shown, why);
    }

    // Looked at before the manager opens the device for itself.
    if (uses_private_table(path))
        std::cerr << "pxitrig: warning: the trigger state driver is not running; reservations and routes stay in "
                     "this process and end with it\n";
    qor::trigbind::Entries api;
    if (const std::string error = qor::trigbind::bind(path, api); !error.empty()) {
        std::cerr << "pxitrig: " << error << "\n";
        return 2;
    }
    int32_t h = -1;
    int32_t st = api.open(chassis, label.c_str(), &h);
    if (st != 0) return report(json, open_call, st);

    int rc = 0;
    if (*status) {
        rc = status_table(api, h, json);
    } else if (*reserve || *release) {
        rc = report(json, call, api.reserve(h, seg, line, *reserve ? 1 : 0));
    } else if (*many) {
        int32_t index = -1;
        st = api.reserve_many(h, static_cast<int32_t>(segs.size()), segs.data(), lines.data(), &index);
        Json extra = Json::object();
        // The manager counts elements from 0; people name the line they typed.
        if (st != 0)
            extra = {{"index", index},
                     {"element", index >= 0 && size_t(index) < pairs.size() ? pairs[size_t(index)] : ""}};
        rc = report(json, call, st, extra);
    } else if (*route) {
        rc = report(json, call, api.route(h, seg, line, dseg, dline));
    } else if (*unroute) {
        rc = report(json, call, api.unroute(h, dseg, dline));
    } else if (*clear) {
        rc = report(json, call, api.clear(h));
    }
    // What this label reserved stays with the service after the handle closes.
    api.close(h);
    return rc;
}
