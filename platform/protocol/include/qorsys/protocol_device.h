// Device-I/O messages: one user-mode handle is one Device connection to qorsys. After the Hello,
// the client opens a name with DevOpen and then sends one request frame at a time; every request
// gets one DevReply frame. CloseHandle shuts the client's writing side; qorsys then runs cleanup
// and close (cancelling what the handle left pending, whose replies still arrive) and closes the
// connection. A client that dies gets the same treatment.
//
// Large reads and writes may skip the socket: the client passes a shared segment once
// (kMsgDevSegment with a sealed memfd), then a read or write flagged kIoInSegment carries no data;
// its bytes lie at the segment's start, where a read's reply (kMsgDevReplyInSegment) leaves them.
// One request at a time per connection: the client touches the segment only before it sends a
// request and after its reply, and qorsys only while the request is in progress.
#pragma once

#include <cstdint>

#include "qorsys/wire.h"  // send_parts, send_iov

namespace qor::sys {

// Device connections own the message block 0x300 (see msg_block in qorsys/protocol.h).
enum DeviceMsgType : uint32_t {
    kMsgDevOpen = 0x300,   // DevOpen + name (UTF-8, NT form such as "\??\QORTMDRVSYS")
    kMsgDevRead = 0x301,   // DevIo (out_len = bytes to read)
    kMsgDevWrite = 0x302,  // DevIo + in_len bytes
    kMsgDevIoctl = 0x303,  // DevIo + in_len input bytes [+ out_len bytes for METHOD_IN_DIRECT]
    kMsgDevReply = 0x380,  // DevReply + data_len bytes
    // Mapping a device window into the client, while its request is in progress: qorsys sends
    // kMsgDevMapView (with the window's descriptor), the client maps it and answers kMsgDevMapped
    // before the request's reply comes. kMsgDevUnmapView needs no answer.
    kMsgDevMapView = 0x381,         // DevMapView + one descriptor
    kMsgDevUnmapView = 0x382,       // DevMapView (address and length of the view)
    kMsgDevMapped = 0x304,          // DevMapped
    kMsgDevSegment = 0x305,         // DevIo (in_len = the segment's bytes) + one descriptor; DevReply answers
    kMsgDevReplyInSegment = 0x383,  // DevReply; its data_len bytes are at the segment's start
};

// DevIo::flags of a read or write whose data are in the segment (the frame carries none).
constexpr uint32_t kIoInSegment = 1;
// The segment a client passes, and the shortest transfer worth taking through it (below that the
// socket costs no more).
constexpr uint32_t kSegmentBytes = 256u << 10;
constexpr uint32_t kSegmentMinTransfer = 4096;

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
    uint32_t flags;  // kIoInSegment, else 0
    int64_t offset;  // the file position for reads and writes
};

struct DevReply {
    int32_t status;     // NTSTATUS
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

}  // namespace qor::sys
