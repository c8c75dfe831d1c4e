#include "serve.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <iostream>
#include <memory>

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
// How often the event streams are looked after (each has its own, longer, interval for the report).
constexpr std::chrono::milliseconds kTendEvery{100};

Response reply(const Request& req, http::status status, std::string_view type, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, type);
    // Each request for the report has to reach the server, since a cached copy would show old
    // trigger owners.
    res.set(http::field::cache_control, "no-store");
    // The page is the only script allowed to run in it.
    res.set("Content-Security-Policy", "default-src 'self'");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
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
        return reply(req, http::status::ok, "application/json",
                     perform(d.label, d.action, trigtext::described_system(), trigger_api).dump());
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

// One connection: its request read, answered and written, all within its own deadlines, so a
// silent or slow peer holds up no other. Nothing is done with a connection before its request
// starts arriving (a browser's spare one, opened ahead of need, just waits beside the others). A
// request for the event stream hands the connection over to the streams, where no deadline cuts
// it. Everything runs on the serving thread, the only one that calls the trigger managers.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const ServeLimits& limits, uint16_t port, const CollectOptions& options,
            EventStreams& events, size_t& open)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          limits_(limits),
          port_(port),
          options_(options),
          events_(events),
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
        bool stream = false;
        try {
            res_ = handle(req, port_, options_, events_, stream);
            if (stream) {
                timer_.cancel();
                beast::error_code ignored;
                const int fd = socket_.release(ignored);
                if (!ignored) events_.add(fd, collect_report(options_).dump());
                return;
            }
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
    EventStreams& events_;
    size_t& open_;  // connections being served, counted by their sessions
};

struct Server {
    tcp::acceptor& acceptor;
    const ServeLimits& limits;
    uint16_t port;
    const CollectOptions& options;
    EventStreams events;
    boost::asio::steady_timer tick;
    size_t open = 0;

    void accept_next() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                // Event streams hold a connection too.
                if (open + events.size() < limits.connections) {
                    std::make_shared<Session>(std::move(socket), limits, port, options, events, open)->start();
                } else {
                    beast::error_code ignored;
                    socket.close(ignored);  // full: this one is turned away, the others go on
                }
            }
            accept_next();
        });
    }
    // The streams are looked after between requests, never while one is answered.
    void tend_streams() {
        tick.expires_after(kTendEvery);
        tick.async_wait([this](beast::error_code ec) {
            if (ec) return;
            events.tend([this] { return collect_report(options).dump(); });
            tend_streams();
        });
    }
};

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
    Server server{acceptor, limits, bound, options, EventStreams(), boost::asio::steady_timer(io)};
    server.accept_next();
    server.tend_streams();
    io.run();
    return 1;
}

}  // namespace qor::pxiinfo
