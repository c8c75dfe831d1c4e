#include "serve.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <iostream>

#include "actions.h"
#include "events.h"
#include "page.h"
#include "release.h"
#include "request.h"
#include "web_files.h"

namespace qor::pxiinfo {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr size_t kBodyLimit = 4096;

Response reply(const Request& req, http::status status, std::string_view type, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    // The page is the only script allowed to run in it.
    res.set("Content-Security-Policy", "default-src 'self'");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response text(const Request& req, http::status status, std::string message) {
    return reply(req, status, "text/plain; charset=utf-8", std::move(message) + "\n");
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

std::string clock_time() {
    const std::time_t now = std::time(nullptr);
    char buf[32] = "";
    std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&now));
    return buf;
}

// `stream` is set when the request asked for the event stream, which the caller then takes over.
Response handle(const Request& req, uint16_t port, const CollectOptions& options, EventStreams& events, bool& stream) {
    const std::string_view target = view(req.target());
    const Decision d = decide(view(req.method_string()), target, view(req[http::field::host]),
                              view(req[http::field::origin]), view(req[http::field::content_type]), req.body(), port);
    switch (d.kind) {
    case Decision::refuse: return text(req, static_cast<http::status>(d.status), d.message);
    case Decision::release:
        events.check_soon();
        return reply(req, http::status::ok, "application/json", release_label(d.label).dump());
    case Decision::trigger:
        events.check_soon();
        return reply(req, http::status::ok, "application/json", perform(d.label, d.action).dump());
    case Decision::report: return reply(req, http::status::ok, "application/json", collect_report(options).dump());
    case Decision::events: stream = true; return {};
    case Decision::page:
        return reply(req, http::status::ok, "text/html; charset=utf-8",
                     render_page(web_file("/")->body, collect_report(options), clock_time()));
    case Decision::file: break;
    }
    if (const WebFile* f = web_file(target)) return reply(req, http::status::ok, f->type, std::string(f->body));
    return text(req, http::status::not_found, "not found");
}

}  // namespace

int serve(uint16_t port, const CollectOptions& options) {
    boost::asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    // Connections are taken only when poll says one is there (events.h).
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        std::cerr << "pxiinfo: cannot listen on 127.0.0.1:" << port << ": " << ec.message() << "\n";
        return 1;
    }
    const uint16_t bound = acceptor.local_endpoint().port();
    std::cout << "pxiinfo: serving http://127.0.0.1:" << bound << "/" << std::endl;
    // One connection at a time: the trigger managers are called from this thread only. Event
    // streams stay open beside it and get the report between requests.
    EventStreams events;
    const auto report = [&] { return collect_report(options).dump(); };
    for (;;) {
        tcp::socket socket(io, tcp::v4(), events.next_request(acceptor.native_handle(), report));
        // One request per connection: an idle kept-alive connection would hold the others off.
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        http::read(socket, buffer, parser, ec);
        if (!ec) {
            const Request req = parser.release();
            Response res;
            bool stream = false;
            try {
                res = handle(req, bound, options, events, stream);
                if (stream) {
                    events.add(socket.release(), report());
                    continue;
                }
            } catch (const std::exception& e) {
                res = text(req, http::status::internal_server_error, e.what());
            }
            res.keep_alive(false);
            http::write(socket, res, ec);
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

}  // namespace qor::pxiinfo
