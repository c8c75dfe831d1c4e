// A kernel host in a child process on a fresh root, for benchmarks whose client is this process.
#pragma once

#include <sys/types.h>

#include <string>

namespace qor::kernel::bench {

struct HostProcess {
    pid_t pid = -1;
    std::string root;
};

// Starts the host with the driver loaded (and, when machine names one, that shipped machine
// attached to its HAL); this process's root becomes the host's. False when anything failed.
bool start_host(HostProcess& h, const char* driver_path, const char* machine = nullptr);
void stop_host(HostProcess& h);

// Sends or receives exactly n bytes on a socket; false when the peer is gone.
bool io_all(int fd, void* p, size_t n, bool write);

}  // namespace qor::kernel::bench
