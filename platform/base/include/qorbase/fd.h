// An owned file descriptor: closed once, when its owner goes. Every descriptor the platform opens
// is held by one of these from the call that made it until it is closed or handed on.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace qor::base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held (EINTR is not retried: on Linux the descriptor is gone either way).
    void reset(int fd = -1) noexcept {
        int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) ::close(old);
    }

private:
    int fd_ = -1;
};

// Both ends of a new pipe (pipe2 flags); both invalid, errno set, when none could be made.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
inline Pipe make_pipe(int flags = 0) noexcept {
    int fds[2];
    if (::pipe2(fds, flags) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Both ends of a new local socket pair (type may carry SOCK_CLOEXEC and the like).
struct SocketPair {
    UniqueFd first;
    UniqueFd second;
};
inline SocketPair make_socket_pair(int type = SOCK_STREAM) noexcept {
    int fds[2];
    if (::socketpair(AF_UNIX, type, 0, fds) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Lifts this process's descriptor limit to its hard limit (Windows has no small handle cap) and
// returns the limit now in force.
size_t raise_descriptor_limit();

}  // namespace qor::base
