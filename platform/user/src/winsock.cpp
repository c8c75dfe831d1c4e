// The Winsock-only calls over POSIX sockets; errors in Winsock's numbers.

#include <winsock2.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

// Maps Winsock calls onto POSIX descriptors. A failing call returns SOCKET_ERROR and leaves its
// cause in errno; WSAGetLastError translates it only when asked, so it must be called before
// another libc call changes errno.
int wsa_from_errno(int e) {
    switch (e) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // A non-blocking connect under way is a call that would block, as Winsock says it.
    case EAGAIN:
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case EPIPE: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
    }
}

}  // namespace

// Returns its error directly instead of through errno. It also ignores SIGPIPE for the whole
// process, so sending to a closed peer fails with EPIPE (WSAESHUTDOWN) rather than ending the
// process.
QORWIN_API int WSAAPI WSAStartup(WORD version, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}

// Startups are not counted, and SIGPIPE stays ignored.
QORWIN_API int WSAAPI WSACleanup(void) { return 0; }

QORWIN_API int WSAAPI WSAGetLastError(void) { return wsa_from_errno(errno); }

QORWIN_API int WSAAPI closesocket(SOCKET s) { return ::close(s) == 0 ? 0 : SOCKET_ERROR; }

QORWIN_API int WSAAPI ioctlsocket(SOCKET s, long cmd, u_long* argp) {
    // Only FIONBIO is supported; anything else reads back as WSAEINVAL.
    if (cmd != static_cast<long>(FIONBIO) || !argp) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    // The host's FIONBIO reads an int, so the u_long is reduced to 0 or 1 first.
    int on = *argp != 0;
    return ::ioctl(s, FIONBIO, &on) == 0 ? 0 : SOCKET_ERROR;
}

QORWIN_API int WSAAPI WSAPoll(LPWSAPOLLFD fds, ULONG count, INT timeout) {
    const int n = ::poll(fds, count, timeout);
    // Zero means the timeout passed; a positive value is the number of ready entries.
    return n < 0 ? SOCKET_ERROR : n;
}
