// What the page's server does with one request, decided apart from doing it: the checks that keep
// the actions to the page itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::pxiinfo {

// A trigger call asked for from the page, under the label the user typed.
struct Action {
    enum Verb { reserve, unreserve, route, unroute } verb = reserve;
    int chassis = 0;
    int segment = 0;  // the line's segment; for a route, the destination
    int line = 0;
    int from = 0;  // a route's source segment (same line number)
};

struct Decision {
    enum Kind { refuse, file, page, report, events, release, trigger } kind = refuse;
    int status = 200;     // HTTP status of a refusal
    std::string message;  // why it is refused
    std::string label;    // the label to release or to act for
    Action action;
};

// `host` is the Host header, `origin` the Origin header (empty when absent), `content_type` the
// Content-Type header; `port` the server's own.
Decision decide(std::string_view method, std::string_view target, std::string_view host, std::string_view origin,
                std::string_view content_type, std::string_view body, uint16_t port);

}  // namespace qor::pxiinfo
