// Device-I/O messages: one user-mode handle is one Device connection to qorsys. After the Hello,
// the client opens a name with DevOpen and then sends one request frame at a time; every request
// gets one DevReply frame. CloseHandle shuts the client's writing side; qorsys then runs cleanup
// and close (cancelling what the handle left pending, whose replies still arrive) and closes the
// connection. A client that dies gets the same treatment.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

namespace qor::sys {

enum DeviceMsgType : uint32_t {
    kMsgDevOpen = 0x400,   // DevOpen + name (UTF-8, NT form such as "\??\QORTMDRVSYS")
    kMsgDevRead = 0x401,   // DevIo (out_len = bytes to read)
    kMsgDevWrite = 0x402,  // DevIo + in_len bytes
    kMsgDevIoctl = 0x403,  // DevIo + in_len input bytes [+ out_len bytes for METHOD_IN_DIRECT]
    kMsgDevReply = 0x480,  // DevReply + data_len bytes
    // Mapping a device window into the client, while its request is in progress: qorsys sends
    // kMsgDevMapView (with the window's descriptor), the client maps it and answers kMsgDevMapped
    // before the request's reply comes. kMsgDevUnmapView needs no answer.
    kMsgDevMapView = 0x481,    // DevMapView + one descriptor
    kMsgDevUnmapView = 0x482,  // DevMapView (address and length of the view)
    kMsgDevMapped = 0x404,     // DevMapped
};

#pragma pack(push, 1)
struct DevOpen {
    uint32_t desired_access;
    uint32_t share_access;
    uint32_t name_len;
};

struct DevIo {
    uint32_t code;  // the control code for kMsgDevIoctl, otherwise 0
    uint32_t in_len;
    uint32_t out_len;
    uint32_t reserved;
    int64_t offset;  // the file position for reads and writes
};

struct DevReply {
    int32_t status;  // NTSTATUS
    uint32_t data_len;  // output bytes that follow: Information bytes, at most the output length
    uint64_t information;
};
// As long as a DevReply: the client reads either with one read of the frame head.
struct DevMapView {
    uint64_t where;   // kMsgDevMapView: offset in the descriptor (page-aligned); unmap: the address
    uint32_t length;  // bytes
    uint32_t reserved;
};

struct DevMapped {
    uint64_t address;  // where the view starts in the client, 0 on failure
    int32_t error;     // errno of a failed mapping, else 0
    uint32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(DevOpen) == 12 && sizeof(DevIo) == 24 && sizeof(DevReply) == 16);
static_assert(sizeof(DevMapView) == sizeof(DevReply) && sizeof(DevMapped) == 16);

// Both ends send a message as frame header, fixed part and data in one gathered write, so the
// data is never copied to make a frame. Advances v past what was sent; false when the peer is gone.
inline bool send_iov(int fd, iovec* v, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = size_t(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t sent = size_t(n);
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

}  // namespace qor::sys
