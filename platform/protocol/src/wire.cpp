/*
 * Moves frames over a Unix stream socket, which keeps no message boundaries, so both directions
 * loop until the announced bytes are through. Every send ends in send_gathered; send_iov,
 * send_parts and send_frame only arrange the buffers for it. On the receiving side recv_some picks
 * up descriptors along with the first bytes and recv_exact fetches the rest. Nothing here locks,
 * so threads that share a socket must take turns for whole frames.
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

// Sizes the control buffers of both sender and receiver, so the two ends have to agree on it.
constexpr int kMaxPassedFds = 8;

// The one send of the transport: the buffers whole, in as few writes as the socket takes. The
// descriptors (at most kMaxPassedFds) ride with the first write, so the receiver finds them with
// the frame's first bytes.
bool send_gathered(int fd, iovec* v, int count, const int* fds, int nfds) {
    if (nfds < 0 || nfds > kMaxPassedFds) return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = size_t(count);
        if (nfds > 0) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(nfds));
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(nfds));
            ::memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(nfds));
        }
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Cleared only after a successful write, so a retry after EINTR still carries the
        // descriptors and a continuation does not send them twice.
        nfds = 0;  // they went with these bytes
        size_t sent = size_t(n);
        // Steps over the buffers that went out whole, then trims the one cut short. With an 8-byte
        // header, a 100-byte payload and 50 bytes sent, the header is dropped and the payload
        // moves on by 42, leaving 58. This changes the caller's iovec array.
        while (count > 0 && sent >= v->iov_len) {
            sent -= v->iov_len;
            ++v;
            --count;
        }
        if (count > 0) {
            v->iov_base = static_cast<char*>(v->iov_base) + sent;
            v->iov_len -= sent;
        }
    }
    return true;
}

}  // namespace

bool send_iov(int fd, iovec* v, int count) { return send_gathered(fd, v, count, nullptr, 0); }

bool send_parts(int fd, uint32_t type, std::initializer_list<Part> parts) {
    constexpr size_t kMaxParts = 7;
    if (parts.size() > kMaxParts) return false;
    FrameHeader h{type, 0};
    iovec v[kMaxParts + 1];
    int count = 0;
    // The entry holds the address of h, so the length summed up in the loop below is still what
    // gets sent.
    v[count++] = {&h, sizeof(h)};
    for (const Part& p : parts) {
        if (!p.size) continue;
        h.length += uint32_t(p.size);
        v[count++] = {const_cast<void*>(p.data), p.size};
    }
    return send_iov(fd, v, count);
}

bool recv_exact(int fd, void* data, size_t len) {
    auto p = static_cast<uint8_t*>(data);
    while (len) {
        // MSG_WAITALL can still return early, for instance on a signal, so the loop stays
        // necessary.
        ssize_t n = ::recv(fd, p, len, MSG_WAITALL);  // one call for a whole body
        if (n < 0 && errno == EINTR) continue;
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
    // The size must stay below sun_path's to leave room for the terminator. A missing root reports
    // ENAMETOOLONG as well.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    qor::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    addr.sun_family = AF_UNIX;
    ::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    return fd.release();
}

bool send_frame(int fd, uint32_t type, const void* payload, uint32_t length, const int* fds, int nfds) {
    if (nfds <= 0) return send_parts(fd, type, {{payload, length}});
    FrameHeader h{type, length};
    iovec v[2] = {{&h, sizeof(h)}, {const_cast<void*>(payload), length}};
    // An empty payload is left out, so only the header goes with the descriptors.
    return send_gathered(fd, v, length ? 2 : 1, fds, nfds);
}

ssize_t recv_some(int fd, iovec* v, int count, std::vector<qor::base::UniqueFd>* fds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = size_t(count);
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    // MSG_CMSG_CLOEXEC marks the descriptors close-on-exec as they arrive, leaving no gap in which
    // another thread's fork and exec could inherit them.
    do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The data length divided by the size of an int: two descriptors take 8 bytes beyond the
        // control header.
        size_t received = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < received; ++i) {
            int passed;
            ::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            qor::base::UniqueFd owned(passed);
            if (fds) fds->push_back(std::move(owned));
        }
    }
    return n;
}

// The first read asks for the header alone, so it never takes payload bytes. It goes through
// recv_some because the descriptors come with the frame's first byte and plain recv would lose
// them. After false the stream may stand in the middle of a frame, so no further frame can be read
// from it.
bool recv_frame(int fd, Frame& out) {
    FrameHeader h{};
    iovec iov{&h, sizeof(h)};
    out.fds.clear();
    ssize_t n = recv_some(fd, &iov, 1, &out.fds);
    if (n <= 0) return false;
    auto drop_fds = [&] { out.fds.clear(); };
    if (size_t(n) < sizeof(h) && !recv_exact(fd, reinterpret_cast<uint8_t*>(&h) + n, sizeof(h) - n)) {
        drop_fds();
        return false;
    }
    // Checked before the resize, so an announced length cannot force a larger allocation than
    // kMaxPayload.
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
