#include "bounded_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>

namespace qor::trigclient {

namespace {

using Handle = BoundedSocket::Handle;
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// Bounds each blocking receive on the socket to `limit`; at least a millisecond, since zero means
// no bound at all.
bool set_receive_timeout(Handle socket, std::chrono::milliseconds limit) {
    const DWORD value = static_cast<DWORD>(std::max(limit, std::chrono::milliseconds(1)).count());
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Winsock applies no bound to a blocking connect: this one goes on without blocking while select
// waits out the bound, and the socket is blocking again for the exchange.
bool connect_within(Handle socket, const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit) {
    u_long nonblocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonblocking) != 0) return false;
    if (::connect(socket, peer.data(), static_cast<int>(peer.size())) != 0) {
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

bool send_all(Handle socket, std::string_view data) {
    while (!data.empty()) {
        const int sent = ::send(socket, data.data(), static_cast<int>(data.size()), 0);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}
#else
// The socket never blocks; each wait is one poll against its bound. A blocking socket would need
// an option call per bound, and the connect's is not needed at all when the connection is made by
// the time the request is sent, as it is over loopback.
bool wait_for(Handle socket, short events, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        pollfd p{socket, events, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        // Ready, or failed: the transfer that follows says which.
        return n == 1;
    }
}
#endif

}  // namespace

#ifdef _WIN32
bool BoundedSocket::connect_and_send(const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit,
                                     std::string_view data) {
    close();
    handle_ = ::socket(peer.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
    if (handle_ == kNone) return false;
    if (connect_within(handle_, peer, limit) && send_all(handle_, data)) return true;
    close();
    return false;
}

long BoundedSocket::receive(char* data, std::size_t size, std::chrono::milliseconds limit) {
    if (!set_receive_timeout(handle_, limit)) return -1;
    const auto got = ::recv(handle_, data, static_cast<int>(size), 0);
    return got < 0 ? -1 : static_cast<long>(got);
}
#else
bool BoundedSocket::connect_and_send(const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit,
                                     std::string_view data) {
    close();
    handle_ = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (handle_ == kNone) return false;
    // A connection under way is taken as made: a send before it is says so, and only then is it
    // waited for. A refused or failed one fails the send.
    bool ok = ::connect(handle_, peer.data(), peer.size()) == 0 || errno == EINPROGRESS;
    while (ok && !data.empty()) {
        const ssize_t sent = ::send(handle_, data.data(), data.size(), MSG_NOSIGNAL);  // a peer gone fails it
        if (sent > 0)
            data.remove_prefix(static_cast<std::size_t>(sent));
        else
            ok = sent < 0 && (errno == EINTR || (errno == EAGAIN && wait_for(handle_, POLLOUT, limit)));
    }
    if (!ok) close();
    return ok;
}

long BoundedSocket::receive(char* data, std::size_t size, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!wait_for(handle_, POLLIN, std::max(left, std::chrono::milliseconds(0)))) return -1;
        const ssize_t got = ::recv(handle_, data, size, 0);
        if (got >= 0) return static_cast<long>(got);
        if ((errno != EAGAIN && errno != EINTR) || Clock::now() >= deadline) return -1;
    }
}
#endif

void BoundedSocket::close() {
    if (handle_ == kNone) return;
#ifdef _WIN32
    ::closesocket(handle_);
#else
    ::close(handle_);
#endif
    handle_ = kNone;
}

}  // namespace qor::trigclient
