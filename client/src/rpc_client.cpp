#include "rpc_client.h"

#include "bounded_socket.h"

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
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

// A reply's status and body. The header is parsed and checked as usual, but its fields are not
// stored: nothing here reads them, and storing them cost more than the rest of the parse.
class ReplyParser final : public http::basic_parser<false> {
public:
    int status() const { return status_; }
    std::string& body() { return body_; }

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status_ = code; }
    void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReplyLimit)));
    }
    std::size_t on_body_impl(beast::string_view part, beast::error_code&) override { return take(part); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view part, beast::error_code&) override {
        return take(part);
    }
    void on_finish_impl(beast::error_code&) override {}

    std::size_t take(beast::string_view part) {
        body_.append(part.data(), part.size());
        return part.size();
    }

    int status_ = 0;
    std::string body_;
};

// What is left of a bound.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// Connected to the first address that answers within the connect bound, and the request sent.
bool connect_and_send(BoundedSocket& socket, int port, std::chrono::milliseconds limit, std::string_view request) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (const auto& address : localhost_addresses()) {
        if (Clock::now() >= deadline) break;
        if (socket.connect_and_send(tcp::endpoint(address, static_cast<unsigned short>(port)), remaining(deadline),
                                    request))
            return true;
    }
    return false;
}

bool take(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// The body of a reply exactly as the service writes it (its status line and header lines in its
// order, the Date a line of printable text), when `piece` holds it whole; nullopt for anything
// else, which then goes through ReplyParser. The general parser costs more than the rest of the
// call; for this header it takes the same body.
std::optional<std::string_view> whole_service_reply(std::string_view piece) {
    if (!take(piece, "HTTP/1.0 200 OK\r\nDate: ")) return std::nullopt;
    const std::size_t date_end = piece.find("\r\n");
    if (date_end == 0 || date_end == std::string_view::npos) return std::nullopt;
    for (char c : piece.substr(0, date_end))
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    piece.remove_prefix(date_end + 2);
    if (!take(piece, "Server: U++ RPC server\r\nContent-Length: ")) return std::nullopt;
    const std::size_t digits = piece.find_first_not_of("0123456789");
    std::size_t length = 0;
    if (digits == 0 || digits > 7 || std::from_chars(piece.data(), piece.data() + digits, length).ec != std::errc())
        return std::nullopt;
    piece.remove_prefix(digits);
    if (length > kReplyLimit || !take(piece, "\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n") ||
        piece.size() < length)
        return std::nullopt;
    return piece.substr(0, length);
}

// The body of a 2xx reply, read until whole or until the peer closes, no wait ending later than
// `deadline`; nullopt on an error, a malformed, oversized or unsuccessful reply, or the deadline.
std::optional<std::string> read_reply(BoundedSocket& socket, Clock::time_point deadline) {
    // Each piece is read on the stack; only what the parser leaves (a header or chunk line cut
    // short) is kept for the next piece. A 4 KiB heap buffer per call cost more than the parse.
    char piece[4096];
    std::string pending;
    ReplyParser parser;
    parser.body_limit(kReplyLimit);
    beast::error_code ec;
    bool first = true;
    while (!parser.is_done()) {
        // Each wait gets what is left of the bound; the reply normally comes in one piece.
        if (Clock::now() >= deadline) return std::nullopt;
        const long got = socket.receive(piece, sizeof piece, remaining(deadline));
        if (got < 0) return std::nullopt;
        if (got == 0) {
            parser.put_eof(ec);
            if (ec) return std::nullopt;
            break;
        }
        const std::string_view arrived(piece, static_cast<std::size_t>(got));
        if (first)
            if (auto body = whole_service_reply(arrived)) return std::string(*body);
        first = false;
        if (!pending.empty()) pending.append(arrived);
        std::string_view data = pending.empty() ? arrived : pending;
        while (!data.empty() && !parser.is_done()) {
            data.remove_prefix(parser.put(asio::buffer(data.data(), data.size()), ec));
            if (ec == http::error::need_more) break;
            if (ec) return std::nullopt;
        }
        if (pending.empty())
            pending.assign(data.data(), data.size());
        else
            pending.erase(0, pending.size() - data.size());
    }
    if (parser.status() < 200 || parser.status() > 299) return std::nullopt;
    return std::move(parser.body());
}

}  // namespace

int service_port() {
    // One call opens, reads and closes: a 4-byte value of any type, strings taken as stored.
    DWORD data = 0;
    DWORD size = sizeof data;
    LSTATUS status =
        RegGetValueA(HKEY_LOCAL_MACHINE, kServiceKey, "Port", RRF_RT_ANY | RRF_NOEXPAND, nullptr, &data, &size);
    if (status != ERROR_SUCCESS || size != sizeof data) return kDefaultPort;
    const auto port = static_cast<LONG>(data);
    return port <= 0 || port > 65535 ? kDefaultPort : static_cast<int>(port);
}

std::optional<std::string> post_json(int port, std::string_view body, const Timeouts& limits) {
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

    BoundedSocket socket;
    if (!connect_and_send(socket, port, limits.connect, request)) return std::nullopt;
    return read_reply(socket, Clock::now() + limits.reply);
}

}  // namespace qor::trigclient
