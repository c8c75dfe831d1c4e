// Winsock: the subset a TCP server and its clients use. A socket is the descriptor itself, so the
// calls whose Winsock form a POSIX call already takes (socket, bind, listen, accept, connect, recv,
// send, shutdown, setsockopt, getsockname) are the system's own; the Winsock-only ones are here.
#pragma once

#include "qorwin/basetypes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#define WSAAPI WINAPI

typedef int SOCKET;
#define INVALID_SOCKET (SOCKET)(~0)
#define SOCKET_ERROR (-1)

#define SD_RECEIVE SHUT_RD
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)((BYTE)(high))) << 8)))
#endif

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
} WSADATA, *LPWSADATA;

typedef struct pollfd WSAPOLLFD, *PWSAPOLLFD, *LPWSAPOLLFD;

#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAENOTSOCK 10038
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSANOTINITIALISED 10093
#define WSASYSCALLFAILURE 10107

// Also keeps a peer that went away from ending the process: on Windows a send to it just fails.
QORWIN_API int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
QORWIN_API int WSAAPI WSACleanup(void);
// The error of the calling thread's last failed socket call.
QORWIN_API int WSAAPI WSAGetLastError(void);
QORWIN_API int WSAAPI closesocket(SOCKET s);
// FIONBIO only.
QORWIN_API int WSAAPI ioctlsocket(SOCKET s, long cmd, u_long* argp);
QORWIN_API int WSAAPI WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);
