#include "request.h"

#include <nlohmann/json.hpp>

namespace qor::pxiinfo {
namespace {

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

}  // namespace

Decision decide(std::string_view method, std::string_view target, std::string_view host, std::string_view content_type,
                std::string_view body, uint16_t port) {
    if (!host_allowed(host, port)) return refused(403, "unexpected Host");
    if (target == "/release") {
        if (method != "POST") return refused(405, "POST only");
        // A JSON body keeps plain cross-site form posts out: a browser must ask first (CORS), and
        // this server never allows it.
        if (content_type.substr(0, 16) != "application/json")
            return refused(415, "release takes an application/json body");
        const auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("label") || !j["label"].is_string() ||
            j["label"].get<std::string>().empty())
            return refused(400, "release takes {\"label\": \"...\"}");
        Decision d;
        d.kind = Decision::release;
        d.label = j["label"].get<std::string>();
        return d;
    }
    if (method != "GET") return refused(405, "GET only");
    Decision d;
    d.kind = target == "/report.json" ? Decision::report : Decision::file;
    return d;
}

}  // namespace qor::pxiinfo
