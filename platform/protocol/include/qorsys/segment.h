// The shared I/O segment of a device connection (qorsys/protocol_device.h): made by the client,
// mapped by qorsys. It is sealed against shrinking before it is passed, so that the process that
// made it cannot pull pages from under qorsys (a SIGBUS there would take the whole system down).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorbase/fd.h"

namespace qor::sys {

struct Segment {
    qor::base::UniqueFd fd;  // kept only until it is passed
    uint8_t* data = nullptr;
    size_t length = 0;
};

// A new segment of `length` bytes, sealed and mapped; data stays null when one cannot be made.
Segment make_segment(size_t length);
// Maps a passed segment of `length` bytes; null unless it is sealed against shrinking and holds
// at least that much.
uint8_t* map_segment(int fd, size_t length);
void unmap_segment(uint8_t* data, size_t length);

}  // namespace qor::sys
