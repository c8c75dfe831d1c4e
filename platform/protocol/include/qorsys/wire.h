// Framing of every message between a process and qorsys over the root's Unix socket
// (<root>/system/qorsys.sock). A frame is a fixed header and a payload; a frame may carry file
// descriptors (SCM_RIGHTS), as a mapped device window does. The payload layouts of every message
// kind live in qorsys/protocol.h: that file is the one schema of requests and replies.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "qorbase/fd.h"

namespace qor::sys {

struct FrameHeader {
    uint32_t type;    // a message type of qorsys/protocol.h
    uint32_t length;  // payload bytes that follow
};
static_assert(sizeof(FrameHeader) == 8);

// Longest payload either side accepts; a peer announcing more is dropped, not trusted.
constexpr uint32_t kMaxPayload = 16u << 20;
// Longest buffer of one device read or write: its data may go beyond kMaxPayload (a driver's own
// rules decide how much of it a request moves). The client refuses a longer one before sending it.
constexpr uint32_t kMaxTransfer = 256u << 20;

struct Frame {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    std::vector<qor::base::UniqueFd> fds;  // received descriptors, closed with the frame
};

// The socket of a root, or an empty string when no root is set.
std::string socket_path();

// Connects to qorsys of the current root; -1 with errno set when it is not running.
int connect_qorsys();

// One piece of a message's payload, sent from where it lies.
struct Part {
    const void* data;
    size_t size;
};

// Sends one frame whose payload is the parts in order: header and parts go out in one gathered
// write, so the data is never copied to make a frame. At most 7 parts; false when the peer is gone.
bool send_parts(int fd, uint32_t type, std::initializer_list<Part> parts);
// Sends the buffers whole, continuing after short writes; advances v past what was sent.
bool send_iov(int fd, iovec* v, int count);
// Sends one frame (and optional descriptors) whole; false when the peer is gone.
bool send_frame(int fd, uint32_t type, const void* payload, uint32_t length, const int* fds = nullptr, int nfds = 0);
// One read of what has arrived, at most the buffers' room; descriptors that came with it are
// appended to fds (closed when fds is null). Bytes read, 0 at the end of the stream, -1 on error.
ssize_t recv_some(int fd, iovec* v, int count, std::vector<qor::base::UniqueFd>* fds);
// Receives one frame whole; false on end of stream, error, or an oversized frame.
bool recv_frame(int fd, Frame& out);
// Reads exactly len bytes (EINTR retried); false on end of stream or error.
bool recv_exact(int fd, void* data, size_t len);

}  // namespace qor::sys
