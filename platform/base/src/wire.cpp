/*
 * Connects to a Unix stream socket below the root and moves frames over it: a fixed header with
 * type and length, then that many payload bytes. Up to eight file descriptors can travel with the
 * header. A stream may deliver any part of what was asked, so partial transfers are continued from
 * where they stopped, except for a header that carries descriptors. After a failed call the stream
 * may stand in the middle of a frame.
 */
#include "qorsys/wire.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qorbase/root.h"

namespace qor::sys {
namespace {

bool send_all(int fd, const void* data, size_t len) {
    auto p = static_cast<const uint8_t*>(data);
    while (len) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the process.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

}  // namespace

bool recv_exact(int fd, void* data, size_t len) {
    auto p = static_cast<uint8_t*>(data);
    while (len) {
        ssize_t n = ::recv(fd, p, len, MSG_WAITALL);  // one call for a whole body
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed the stream before len bytes came; data may then be partly
        // filled.
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

std::string socket_path() {
    auto r = qor::base::root();
    return r ? *r + "/system/qorsys.sock" : std::string();
}

int connect_qorsys() {
    std::string path = socket_path();
    sockaddr_un addr{};
    // An empty path means there is no root. The >= leaves room for the terminator that the copy
    // below includes.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    ::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // close may overwrite errno, so the reason connect failed is kept for the caller.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool send_frame(int fd, uint32_t type, const void* payload, uint32_t length, const int* fds,
                int nfds) {
    FrameHeader h{type, length};
    if (nfds > 0) {
        // Descriptors ride with the header so the receiver finds them with the first read.
        iovec iov{&h, sizeof(h)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        if (nfds > 8) return false;
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        // Trimmed to the descriptors really sent, as the array itself has room for eight.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        ::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
        ssize_t n;
        do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n != ssize_t(sizeof(h))) return false;
        return length == 0 || send_all(fd, payload, length);
    }
    if (length == 0) return send_all(fd, &h, sizeof(h));
    // One syscall for small frames: header and payload in one writev.
    iovec iov[2] = {{&h, sizeof(h)}, {const_cast<void*>(payload), length}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    // sendmsg may stop anywhere. If it sent the header and 30 bytes of a 100-byte payload, the
    // last call sends 70 bytes from offset 30; if everything went, it gets length 0 and returns
    // true.
    size_t sent = size_t(n);
    if (sent < sizeof(h)) {
        return send_all(fd, reinterpret_cast<uint8_t*>(&h) + sent, sizeof(h) - sent) &&
               send_all(fd, payload, length);
    }
    sent -= sizeof(h);
    return send_all(fd, static_cast<const uint8_t*>(payload) + sent, length - sent);
}

bool recv_frame(int fd, Frame& out) {
    FrameHeader h{};
    // Asks for the header alone, so payload bytes stay queued until the length is known.
    iovec iov{&h, sizeof(h)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    // Received descriptors get close-on-exec at once, leaving no gap in which another thread's
    // exec could inherit them.
    do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    out.fds.clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // cmsg_len includes the control header: two 4-byte descriptors make it CMSG_LEN(0) +
            // 8, so count is 2.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                ::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                out.fds.emplace_back(received);
            }
        }
    }
    auto drop_fds = [&] { out.fds.clear(); };
    if (size_t(n) < sizeof(h) && !recv_exact(fd, reinterpret_cast<uint8_t*>(&h) + n, sizeof(h) - n)) {
        drop_fds();
        return false;
    }
    // The length comes from the peer, so it is checked before resize allocates that much.
    if (h.length > kMaxPayload) {
        drop_fds();
        return false;
    }
    out.type = h.type;
    out.payload.resize(h.length);
    if (h.length && !recv_exact(fd, out.payload.data(), h.length)) {
        drop_fds();
        return false;
    }
    return true;
}

}  // namespace qor::sys
