#include "rpc_client.h"

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qor::trigclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDefaultPort = 9999;
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc";
constexpr std::size_t kReplyLimit = 1 << 20;

// "localhost" is looked up once per process: the name does not move, and a lookup per call would
// cost more than the exchange itself. Only IPv4 answers: the service listens on 127.0.0.1 alone.
const std::vector<asio::ip::address>& localhost_addresses() {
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

// The sockets' owner, one per calling thread. Nothing runs on it: every step below is a blocking
// call whose bound the kernel keeps, which costs no wake-ups and no timer to arm.
asio::io_context& thread_context() {
    thread_local std::unique_ptr<asio::io_context> ioc;
    if (!ioc) ioc = std::make_unique<asio::io_context>(1);
    return *ioc;
}

// What is left of a bound, at least a millisecond: a zero timeout means "wait forever".
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

using Handle = tcp::socket::native_handle_type;

// Bounds every blocking send or receive on the socket to `limit`. The asio calls would turn the
// kernel's "timed out" into a wait without end, so the bounded steps use the socket calls that
// Winsock and POSIX share.
bool set_timeout(Handle socket, int option, std::chrono::milliseconds limit) {
#ifdef _WIN32
    const DWORD value = static_cast<DWORD>(limit.count());
#else
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
#endif
    return ::setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

#ifdef _WIN32
// Winsock applies no bound to a blocking connect: this one goes on without blocking while select
// waits out the bound, and the socket is blocking again for the exchange.
bool connect_within(Handle socket, const tcp::endpoint& endpoint, std::chrono::milliseconds limit) {
    u_long nonblocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonblocking) != 0) return false;
    if (::connect(socket, endpoint.data(), static_cast<int>(endpoint.size())) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(socket, &writable);
        FD_ZERO(&failed);
        FD_SET(socket, &failed);
        timeval wait{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000 * 1000)};
        if (::select(0, nullptr, &writable, &failed, &wait) < 1 || !FD_ISSET(socket, &writable)) return false;
    }
    nonblocking = 0;
    return ::ioctlsocket(socket, FIONBIO, &nonblocking) == 0;
}
#else
// The send bound covers connect too: one option call, and the connect waits no longer.
bool connect_within(Handle socket, const tcp::endpoint& endpoint, std::chrono::milliseconds limit) {
    return set_timeout(socket, SO_SNDTIMEO, limit) && ::connect(socket, endpoint.data(), endpoint.size()) == 0;
}
#endif

// A connected socket, or a closed one when no address answered within the connect bound.
bool connect(tcp::socket& socket, int port, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (const auto& address : localhost_addresses()) {
        if (Clock::now() >= deadline) break;
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        boost::system::error_code ec;
        socket.open(endpoint.protocol(), ec);
        if (ec) continue;
        if (connect_within(socket.native_handle(), endpoint, remaining(deadline))) return true;
        socket.close(ec);
    }
    return false;
}

// Reads until the parser has the whole reply or the peer closes, no wait ending later than
// `deadline`. False on an error, a malformed or oversized reply, or the deadline.
bool read_reply(Handle socket, Clock::time_point deadline, http::response_parser<http::string_body>& parser) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!parser.is_done()) {
        // One option call per wait, normally one in all: the reply comes in one piece.
        if (Clock::now() >= deadline || !set_timeout(socket, SO_RCVTIMEO, remaining(deadline))) return false;
        const auto space = buffer.prepare(4096);
        const auto got = ::recv(socket, static_cast<char*>(space.data()), static_cast<int>(space.size()), 0);
        if (got < 0) return false;
        if (got == 0) {
            parser.put_eof(ec);
            return !ec;
        }
        buffer.commit(static_cast<std::size_t>(got));
        while (buffer.size() > 0 && !parser.is_done()) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec == http::error::need_more) break;
            if (ec) return false;
        }
    }
    return true;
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
    tcp::socket socket(thread_context());
    if (!connect(socket, port, limits.connect)) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + limits.reply;

    const std::string port_text = std::to_string(port);
    const std::string length_text = std::to_string(body.size());
    std::string request;
    request.reserve(96 + port_text.size() + length_text.size() + body.size());
    request += "POST / HTTP/1.1\r\nHost: localhost:";
    request += port_text;
    request += "\r\nContent-Type: application/json\r\nContent-Length: ";
    request += length_text;
    request += "\r\n\r\n";
    request += body;
    // A request this small fits the new connection's send buffer whole: the write never waits.
    beast::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return std::nullopt;

    http::response_parser<http::string_body> parser;
    parser.body_limit(kReplyLimit);
    if (!read_reply(socket.native_handle(), deadline, parser)) return std::nullopt;
    auto& response = parser.get();
    if (response.result_int() < 200 || response.result_int() > 299) return std::nullopt;
    return std::move(response.body());
}

}  // namespace qor::trigclient
