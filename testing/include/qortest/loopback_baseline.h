// The baselines of the benchmarks that time a call to the trigger manager service: the same bytes
// moved over loopback with nothing else done, one connection per exchange as the service does.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "qorbase/fd.h"
#include "qortest/raw_client.h"

namespace qor::test {

// The client's side: connect to 127.0.0.1:port, send the request, read to the server's close.
// Bytes received, or -1 when the connection or the send failed.
inline long bare_exchange(std::uint16_t port, std::string_view request) {
    const qor::base::UniqueFd fd = qor::svc::test::connect_loopback(port);
    if (!fd || !qor::svc::test::send_all(fd.get(), request)) return -1;
    char buf[1024];
    long got = 0;
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) got += n;
    return got;
}

// The server's side of one exchange on an accepted connection: read a request of the known size,
// write the canned reply.
inline void answer_exchange(int conn, std::size_t request_size, const std::string& reply) {
    char buf[16 * 1024];
    std::size_t got = 0;
    while (got < request_size) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got >= request_size) qor::svc::test::send_all(conn, reply);
}

// The server's side, on its own thread: accept, answer the exchange, close.
class BareLoopbackServer {
public:
    BareLoopbackServer(std::size_t request_size, std::string reply)
        : request_size_(request_size), reply_(std::move(reply)) {
        listen_fd_ = qor::svc::test::listen_loopback(5, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~BareLoopbackServer() {
        stop_ = true;
        ::shutdown(listen_fd_.get(), SHUT_RDWR);  // wakes the accept
        thread_.join();
    }
    BareLoopbackServer(const BareLoopbackServer&) = delete;
    BareLoopbackServer& operator=(const BareLoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            qor::base::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            answer_exchange(conn.get(), request_size_, reply_);
            ::shutdown(conn.get(), SHUT_WR);
        }
    }

    std::size_t request_size_;
    std::string reply_;
    qor::base::UniqueFd listen_fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qor::test
