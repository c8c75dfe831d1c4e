// The report as a web page on 127.0.0.1, with a live trigger view and the trigger actions.
#pragma once

#include <cstdint>

#include "collect.h"

namespace qor::pxiinfo {

// Serves until the process is stopped; port 0 takes a free one. Prints the address it listens on.
// Returns non-zero when it cannot listen.
int serve(uint16_t port, const CollectOptions& options);

}  // namespace qor::pxiinfo
