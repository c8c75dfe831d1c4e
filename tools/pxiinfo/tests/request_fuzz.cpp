// Any bytes as a request to the page's server: parsed as Beast parses them for the server, then
// decided; nothing may crash, and only a POST with a well-formed JSON label may reach an action.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "request.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(4096);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_done()) return 0;
    const auto& req = parser.get();
    auto sv = [](auto s) { return std::string_view(s.data(), s.size()); };
    const auto d =
        qor::pxiinfo::decide(sv(req.method_string()), sv(req.target()), sv(req[http::field::host]),
                             sv(req[http::field::origin]), sv(req[http::field::content_type]), req.body(), 8470);
    using qor::pxiinfo::Decision;
    const bool acts = d.kind == Decision::release || d.kind == Decision::trigger;
    if (acts && (d.label.empty() || req.method() != http::verb::post)) std::abort();
    if (d.kind == Decision::release && sv(req.target()) != "/release") std::abort();
    return 0;
}
