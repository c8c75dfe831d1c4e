// The report as a web page on 127.0.0.1, with a live trigger view and the trigger actions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "collect.h"

namespace qor::pxiinfo {

// What one connection may take, as the trigger service bounds its own: a connection that has not
// sent its request, or taken its answer, within request_time is closed; past `connections` open at
// once a new one is turned away.
struct ServeLimits {
    std::chrono::milliseconds request_time{5000};
    size_t connections = 64;
};

// Serves until the process is stopped; port 0 takes a free one. Prints the address it listens on.
// Returns non-zero when it cannot listen.
int serve(uint16_t port, const CollectOptions& options, const ServeLimits& limits = {});

}  // namespace qor::pxiinfo
