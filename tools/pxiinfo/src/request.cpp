#include "request.h"

#include <nlohmann/json.hpp>

namespace qor::pxiinfo {
namespace {

using Json = nlohmann::json;

Decision refused(int status, std::string message) {
    Decision d;
    d.status = status;
    d.message = std::move(message);
    return d;
}

// Only requests addressed to this server by its loopback name: a page from elsewhere that a
// browser was made to point at this port (DNS rebinding) carries another Host.
bool host_allowed(std::string_view host, uint16_t port) {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

// A browser names the page that sent a POST; only this server's own page may act.
bool origin_allowed(std::string_view origin, uint16_t port) {
    if (origin.empty()) return true;
    const std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

bool small_int(const Json& j, const char* key, int& out) {
    if (!j.contains(key) || !j[key].is_number_integer()) return false;
    const auto v = j[key].get<int64_t>();
    if (v < -1000000 || v > 1000000) return false;
    out = int(v);
    return true;
}

struct Verb {
    std::string_view target;
    Action::Verb verb;
};
constexpr Verb kVerbs[] = {{"/reserve", Action::reserve},
                           {"/unreserve", Action::unreserve},
                           {"/route", Action::route},
                           {"/unroute", Action::unroute}};

}  // namespace

Decision decide(std::string_view method, std::string_view target, std::string_view host, std::string_view origin,
                std::string_view content_type, std::string_view body, uint16_t port) {
    if (!host_allowed(host, port)) return refused(403, "unexpected Host");
    const Verb* verb = nullptr;
    for (const Verb& v : kVerbs)
        if (v.target == target) verb = &v;
    if (target == "/release" || verb) {
        if (method != "POST") return refused(405, "POST only");
        if (!origin_allowed(origin, port)) return refused(403, "another site's page may not act here");
        // A JSON body keeps plain cross-site form posts out: a browser must ask first (CORS), and
        // this server never allows it.
        if (content_type.substr(0, 16) != "application/json")
            return refused(415, "actions take an application/json body");
        const auto j = Json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("label") || !j["label"].is_string() ||
            j["label"].get<std::string>().empty())
            return refused(400, "actions take {\"label\": \"...\", ...}");
        Decision d;
        d.label = j["label"].get<std::string>();
        if (!verb) {
            d.kind = Decision::release;
            return d;
        }
        Action& a = d.action;
        a.verb = verb->verb;
        const bool ok = small_int(j, "chassis", a.chassis) && small_int(j, "segment", a.segment) &&
                        small_int(j, "line", a.line) && (a.verb != Action::route || small_int(j, "from", a.from));
        if (!ok)
            return refused(400, a.verb == Action::route
                                    ? "route takes {\"label\", \"chassis\", \"from\", \"segment\", \"line\"}"
                                    : "takes {\"label\", \"chassis\", \"segment\", \"line\"}");
        d.kind = Decision::trigger;
        return d;
    }
    if (method != "GET") return refused(405, "GET only");
    Decision d;
    d.kind = target == "/report.json"                   ? Decision::report
             : target == "/events"                      ? Decision::events
             : target == "/" || target == "/index.html" ? Decision::page
                                                        : Decision::file;
    return d;
}

}  // namespace qor::pxiinfo
