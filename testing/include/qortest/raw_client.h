// A raw TCP client for wire-level tests: exact bytes out, every byte of the reply in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qorbase/fd.h"

namespace qor::svc::test {

// A loopback port nothing listens on right now; 0 when none could be had.
inline std::uint16_t free_port() {
    const qor::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    return port;
}

// A socket listening on 127.0.0.1 at a port the system picks (*port), or an invalid one.
inline qor::base::UniqueFd listen_loopback(int backlog, std::uint16_t* port) {
    qor::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return qor::base::UniqueFd();
    *port = ntohs(addr.sin_port);
    return fd;
}

// A connected socket to 127.0.0.1:port, or an invalid one.
inline qor::base::UniqueFd connect_loopback(std::uint16_t port) {
    qor::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes; stops early (and sets timed_out) after `limit`.
inline std::string read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10),
                               bool* timed_out = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (timed_out) *timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (timed_out) *timed_out = true;
            return out;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// One whole exchange: connect, send, optionally half-close, read the reply to the end.
inline std::string round_trip(std::uint16_t port, std::string_view request, bool close_after_send = false) {
    auto fd = connect_loopback(port);
    if (!fd) return "<connect failed>";
    send_all(fd.get(), request);
    if (close_after_send) ::shutdown(fd.get(), SHUT_WR);
    return read_to_end(fd.get());
}

inline std::string post(std::string_view body, std::string_view content_type = "application/json") {
    std::string r = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: ";
    r += content_type;
    r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

// The body of an HTTP reply (after the empty line); empty when there is none.
inline std::string body_of(const std::string& reply) {
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

}  // namespace qor::svc::test
