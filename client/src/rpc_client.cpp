#include "rpc_client.h"

#include <windows.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qor::trigclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kDefaultPort = 9999;
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc";

// "localhost" is looked up once per process: the name does not move, and a lookup per call would
// cost more than the exchange itself. Only IPv4 answers: the service listens on 127.0.0.1 alone.
std::vector<asio::ip::address> localhost_addresses() {
    static std::mutex lock;
    static std::vector<asio::ip::address> cached;
    std::lock_guard<std::mutex> guard(lock);
    if (cached.empty()) {
        asio::io_context ioc;
        tcp::resolver resolver(ioc);
        boost::system::error_code ec;
        auto results = resolver.resolve(tcp::v4(), "localhost", "0", ec);
        if (!ec)
            for (const auto& r : results) cached.push_back(r.endpoint().address());
    }
    return cached;
}

// One event loop per calling thread, reused from call to call.
asio::io_context& thread_context() {
    thread_local std::unique_ptr<asio::io_context> ioc;
    if (!ioc) ioc = std::make_unique<asio::io_context>(1);
    return *ioc;
}

}  // namespace

int service_port() {
    // One call opens, reads and closes: a 4-byte value of any type, strings taken as stored.
    DWORD data = 0;
    DWORD size = sizeof data;
    LSTATUS status = RegGetValueA(HKEY_LOCAL_MACHINE, kServiceKey, "Port", RRF_RT_ANY | RRF_NOEXPAND, nullptr,
                                  &data, &size);
    if (status != ERROR_SUCCESS || size != sizeof data) return kDefaultPort;
    const auto port = static_cast<LONG>(data);
    return port <= 0 || port > 65535 ? kDefaultPort : static_cast<int>(port);
}

std::optional<std::string> post_json(int port, std::string_view body, const Timeouts& limits) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : localhost_addresses())
        endpoints.emplace_back(address, static_cast<unsigned short>(port));
    if (endpoints.empty()) return std::nullopt;

    asio::io_context& ioc = thread_context();
    ioc.restart();
    tcp::socket socket(ioc);

    http::request<http::string_body> request{http::verb::post, "/", 11};
    request.set(http::field::host, "localhost:" + std::to_string(port));
    request.set(http::field::content_type, "application/json");
    request.body().assign(body.data(), body.size());
    request.prepare_payload();

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    bool done = false;

    // The bounds are the event loop's own wait limit rather than timers: a timer costs system
    // calls to arm and re-arm on every step of an exchange that takes microseconds.
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + limits.connect;
    asio::async_connect(socket, endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return;
        deadline = Clock::now() + limits.reply;
        http::async_write(socket, request, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(socket, buffer, parser, [&](beast::error_code ec, std::size_t) { done = !ec; });
        });
    });
    while (ioc.run_one_until(deadline) != 0) {
    }

    if (!ioc.stopped()) {
        // Past the deadline with an operation pending: closing cancels it, and its handler runs
        // here before the objects it refers to go away.
        beast::error_code ignored;
        socket.close(ignored);
        ioc.run();
    }
    if (!done) return std::nullopt;
    auto& response = parser.get();
    if (response.result_int() < 200 || response.result_int() > 299) return std::nullopt;
    return std::move(response.body());
}

}  // namespace qor::trigclient
