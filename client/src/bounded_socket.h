// A TCP socket whose every wait the system bounds: the plain socket calls that Winsock and POSIX
// share, with no event loop behind them (an asio socket registers each new socket with one, a
// system call per exchange for a loop nothing here runs).
#pragma once

#include <boost/asio/ip/tcp.hpp>  // the system socket headers; in a Windows build it also starts Winsock

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor::trigclient {

class BoundedSocket {
public:
#ifdef _WIN32
    using Handle = std::uintptr_t;  // SOCKET
#else
    using Handle = int;
#endif

    BoundedSocket() = default;
    ~BoundedSocket() { close(); }
    BoundedSocket(const BoundedSocket&) = delete;
    BoundedSocket& operator=(const BoundedSocket&) = delete;

    // Opens a socket, connects it to `peer` and sends all of `data`, waiting at most `limit` for
    // the connection and at most `limit` for each wait for room to send; false, and closed,
    // otherwise.
    bool connect_and_send(const boost::asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit,
                          std::string_view data);
    // What has arrived, waiting for it at most `limit`: the byte count, 0 once the peer has
    // closed, -1 on an error or when the limit passed.
    long receive(char* data, std::size_t size, std::chrono::milliseconds limit);
    void close();

private:
#ifdef _WIN32
    static constexpr Handle kNone = ~Handle{0};  // INVALID_SOCKET
#else
    static constexpr Handle kNone = -1;
#endif
    Handle handle_ = kNone;
};

}  // namespace qor::trigclient
