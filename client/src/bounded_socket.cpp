#include "bounded_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>

namespace qor::trigclient {

namespace {

using Handle = BoundedSocket::Handle;

#ifdef _WIN32
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;  // a peer gone is a failed send, not a signal
#endif

// Bounds each blocking send or receive on the socket to `limit`; at least a millisecond, since
// zero means no bound at all.
bool set_timeout(Handle socket, int option, std::chrono::milliseconds limit) {
    limit = std::max(limit, std::chrono::milliseconds(1));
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
#else
// The send bound covers connect too: one option call, and the connect waits no longer.
bool connect_within(Handle socket, const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit) {
    return set_timeout(socket, SO_SNDTIMEO, limit) && ::connect(socket, peer.data(), peer.size()) == 0;
}
#endif

}  // namespace

bool BoundedSocket::connect(const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit) {
    close();
#ifdef _WIN32
    handle_ = ::socket(peer.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
#else
    handle_ = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
#endif
    if (handle_ == kNone) return false;
    if (connect_within(handle_, peer, limit)) return true;
    close();
    return false;
}

bool BoundedSocket::send_all(std::string_view data) {
    while (!data.empty()) {
        const auto sent = ::send(handle_, data.data(), static_cast<int>(data.size()), kSendFlags);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long BoundedSocket::receive(char* data, std::size_t size, std::chrono::milliseconds limit) {
    if (!set_timeout(handle_, SO_RCVTIMEO, limit)) return -1;
    const auto got = ::recv(handle_, data, static_cast<int>(size), 0);
    return got < 0 ? -1 : static_cast<long>(got);
}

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
