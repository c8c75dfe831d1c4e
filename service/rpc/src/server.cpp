#include "qorsvc/server.h"

#include "qorsvc/http_request.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>

namespace qor::svc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kBacklog = 5;
// After a refused request the peer may still be sending; reading a little of it before closing
// keeps the kernel from resetting the connection over our 400 reply.
constexpr std::chrono::milliseconds kDrainTime{200};
constexpr std::size_t kDrainLimit = 64 * 1024;
}  // namespace

// One accepted connection. Its I/O is plain non-blocking calls bounded by poll, which keeps the
// per-request path to accept, read, write, shutdown and close.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Some bytes before the deadline; nullopt on time-out or error, 0 at the end of the stream.
    std::optional<std::size_t> read_some(char* into, std::size_t size, Clock::time_point deadline) {
        for (;;) {
            ssize_t n = ::recv(fd_, into, size, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
            if (!wait_for(POLLIN, deadline)) return std::nullopt;
        }
    }

    // The whole reply, in one send whenever the socket takes it at once (every reply of ours).
    void write_all(std::string_view bytes, Clock::time_point deadline) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return;
            if (!wait_for(POLLOUT, deadline)) return;
        }
    }

    void end_sending() { ::shutdown(fd_, SHUT_WR); }

private:
    bool wait_for(short events, Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    int fd_;
};

struct Server::Impl {
    Impl(const MethodRegistry& r, ServerSettings s) : registry(r), settings(s), acceptor(io) {}

    void drain(Connection& connection) {
        auto deadline = Clock::now() + kDrainTime;
        std::size_t total = 0;
        while (total < kDrainLimit) {
            auto got = connection.read_some(buffer.data(), buffer.size(), deadline);
            if (!got || *got == 0) break;
            total += *got;
        }
    }

    void serve(Connection& connection) {
        auto deadline = Clock::now() + settings.request_timeout;
        RequestReader reader;
        while (reader.state() == RequestReader::State::NeedMore) {
            auto got = connection.read_some(buffer.data(), buffer.size(), deadline);
            if (!got) return;  // stalled or broken: dropped without a reply
            if (*got == 0) {
                reader.finish();
                break;
            }
            reader.feed(std::string_view(buffer.data(), *got));
        }
        if (reader.state() != RequestReader::State::Complete) {
            connection.write_all(kBadRequestReply, deadline);
            connection.end_sending();
            drain(connection);
            return;
        }
        std::string reply = reply_for_body(reader.body(), registry);
        if (!reply.empty()) connection.write_all(reply, deadline);
        connection.end_sending();
    }

    const MethodRegistry& registry;
    ServerSettings settings;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::string listen_error;
    std::array<char, 16 * 1024> buffer{};
};

Server::Server(const MethodRegistry& registry, ServerSettings settings)
    : impl_(std::make_unique<Impl>(registry, settings)) {}

Server::~Server() { close(); }

bool Server::listen(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(kBacklog, ec);
    if (ec) {
        impl_->listen_error = ec.message();
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        return false;
    }
    return true;
}

std::string Server::listen_error() const { return impl_->listen_error; }

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

bool Server::serve_one() {
    if (!impl_->acceptor.is_open()) return false;
    int fd = ::accept4(impl_->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    Connection connection(fd);
    try {
        impl_->serve(connection);
    } catch (...) {
        // Out of memory while answering: the peer sees the connection close.
    }
    return true;
}

void Server::run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
        if (serve_one()) continue;
        if (!impl_->acceptor.is_open()) break;
        // Out of descriptors or memory: give the system a moment instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Server::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

bool wake_server(std::uint16_t port) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (ec) return false;
        asio::write(socket, asio::buffer("quit", 4), ec);
        socket.close(ec);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qor::svc
