#include "serve.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>

#include "release.h"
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

// Only requests addressed to this server by its loopback name: a page from elsewhere that a
// browser was made to point at this port (DNS rebinding) carries another Host.
bool host_allowed(const Request& req, uint16_t port) {
    const std::string host(req[http::field::host]);
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

// The release action: a JSON body {"label": "..."}. Requiring the JSON content type keeps plain
// cross-site form posts out: a browser must ask first (CORS), and this server never allows it.
Response release(const Request& req) {
    if (req[http::field::content_type].substr(0, 16) != "application/json")
        return text(req, http::status::unsupported_media_type, "release takes an application/json body");
    const Json body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("label") || !body["label"].is_string() ||
        body["label"].get<std::string>().empty())
        return text(req, http::status::bad_request, "release takes {\"label\": \"...\"}");
    const Json result = release_label(body["label"].get<std::string>());
    return reply(req, http::status::ok, "application/json", result.dump());
}

Response handle(const Request& req, uint16_t port, const CollectOptions& options) {
    if (!host_allowed(req, port)) return text(req, http::status::forbidden, "unexpected Host");
    const std::string_view target(req.target().data(), req.target().size());
    if (target == "/release") {
        if (req.method() != http::verb::post) return text(req, http::status::method_not_allowed, "POST only");
        return release(req);
    }
    if (req.method() != http::verb::get) return text(req, http::status::method_not_allowed, "GET only");
    if (target == "/report.json")
        return reply(req, http::status::ok, "application/json", collect_report(options).dump());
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
    if (ec) {
        std::cerr << "pxiinfo: cannot listen on 127.0.0.1:" << port << ": " << ec.message() << "\n";
        return 1;
    }
    const uint16_t bound = acceptor.local_endpoint().port();
    std::cout << "pxiinfo: serving http://127.0.0.1:" << bound << "/" << std::endl;
    // One connection at a time: the trigger managers are called from this thread only.
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) continue;
        // One request per connection: an idle kept-alive connection would hold the others off.
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        http::read(socket, buffer, parser, ec);
        if (!ec) {
            const Request req = parser.release();
            Response res;
            try {
                res = handle(req, bound, options);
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
