#include "serve.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/steady_timer.hpp>
#include <iostream>
#include <memory>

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

Response handle(const Request& req, uint16_t port, const CollectOptions& options) {
    const std::string_view target(req.target().data(), req.target().size());
    const Decision d =
        decide(std::string_view(req.method_string().data(), req.method_string().size()), target,
               std::string_view(req[http::field::host].data(), req[http::field::host].size()),
               std::string_view(req[http::field::content_type].data(), req[http::field::content_type].size()),
               req.body(), port);
    switch (d.kind) {
    case Decision::refuse: return text(req, static_cast<http::status>(d.status), d.message);
    case Decision::release: return reply(req, http::status::ok, "application/json", release_label(d.label).dump());
    case Decision::report: return reply(req, http::status::ok, "application/json", collect_report(options).dump());
    case Decision::file: break;
    }
    if (const WebFile* f = web_file(target)) return reply(req, http::status::ok, f->type, std::string(f->body));
    return text(req, http::status::not_found, "not found");
}

// One connection: its request read, answered and written, all within its own deadlines, so a
// silent or slow peer holds up no other. Everything runs on the serving thread, the only one that
// calls the trigger managers.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const ServeLimits& limits, uint16_t port, const CollectOptions& options, size_t& open)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          limits_(limits),
          port_(port),
          options_(options),
          open_(open) {
        ++open_;
    }
    ~Session() { --open_; }

    void start() {
        parser_.body_limit(kBodyLimit);
        arm(limits_.request_time);
        http::async_read(socket_, buffer_, parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

private:
    // Past the deadline the connection is closed, which ends whatever read or write is under way.
    void arm(std::chrono::milliseconds bound) {
        timer_.expires_after(bound);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->close();
        });
    }
    void close() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    void on_read(beast::error_code ec) {
        if (ec) return finish();
        const Request req = parser_.release();
        try {
            res_ = handle(req, port_, options_);
        } catch (const std::exception& e) {
            res_ = text(req, http::status::internal_server_error, e.what());
        }
        // One request per connection: an idle kept-alive connection would hold a slot for nothing.
        res_.keep_alive(false);
        arm(limits_.request_time);
        http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code, size_t) { self->finish(); });
    }
    void finish() {
        timer_.cancel();
        close();
    }

    tcp::socket socket_;
    boost::asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    Response res_;
    const ServeLimits& limits_;
    const uint16_t port_;
    const CollectOptions& options_;
    size_t& open_;  // connections being served, counted by their sessions
};

void accept_next(tcp::acceptor& acceptor, const ServeLimits& limits, uint16_t port, const CollectOptions& options,
                 size_t& open) {
    acceptor.async_accept([&acceptor, &limits, port, &options, &open](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            if (open < limits.connections) {
                std::make_shared<Session>(std::move(socket), limits, port, options, open)->start();
            } else {
                beast::error_code ignored;
                socket.close(ignored);  // full: this one is turned away, the others go on
            }
        }
        accept_next(acceptor, limits, port, options, open);
    });
}

}  // namespace

int serve(uint16_t port, const CollectOptions& options, const ServeLimits& limits) {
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
    size_t open = 0;
    accept_next(acceptor, limits, bound, options, open);
    io.run();
    return 1;
}

}  // namespace qor::pxiinfo
