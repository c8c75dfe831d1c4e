// Framing of every message between a process and qorsys over the root's Unix socket
// (<root>/system/qorsys.sock). A frame is a fixed header and a payload; a frame may carry file
// descriptors (SCM_RIGHTS), as a mapped device window does. The payload layouts of every message
// kind live in qorsys/protocol.h: that file is the one schema of requests and replies.
#pragma once

#include <cstdint>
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

struct Frame {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    std::vector<qor::base::UniqueFd> fds;  // received descriptors, closed with the frame
};

// The socket of a root, or an empty string when no root is set.
std::string socket_path();

// Connects to qorsys of the current root; -1 with errno set when it is not running.
int connect_qorsys();

// Sends one frame (and optional descriptors) whole; false when the peer is gone.
bool send_frame(int fd, uint32_t type, const void* payload, uint32_t length,
                const int* fds = nullptr, int nfds = 0);
// Receives one frame whole; false on end of stream, error, or an oversized frame.
bool recv_frame(int fd, Frame& out);
// Reads exactly len bytes (EINTR retried); false on end of stream or error.
bool recv_exact(int fd, void* data, size_t len);

}  // namespace qor::sys
