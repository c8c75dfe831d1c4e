// What the page's server does with one request, decided apart from doing it: the checks that keep
// the release action to the page itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::pxiinfo {

struct Decision {
    enum Kind { refuse, file, report, release } kind = refuse;
    int status = 200;     // HTTP status of a refusal
    std::string message;  // why it is refused
    std::string label;    // the label to release
};

// `host` is the Host header, `content_type` the Content-Type header; `port` the server's own.
Decision decide(std::string_view method, std::string_view target, std::string_view host, std::string_view content_type,
                std::string_view body, uint16_t port);

}  // namespace qor::pxiinfo
