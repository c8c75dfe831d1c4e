// A kernel host serving a fresh root from a child process, for benchmarks: the client (this
// process) and the host run in two processes, as they do under qorsys.
#pragma once

#include <sys/types.h>

#include <stddef.h>

#include <functional>
#include <string>

namespace qor::kernel::test {

// Sends or receives exactly n bytes on a socket; false when the peer is gone.
bool io_all(int fd, void* p, size_t n, bool write);

// With QOR_BENCH_APART set, pins this process to `cpu` (the client to 0, the host to 1);
// otherwise both stay where taskset put them.
void bench_pin(int cpu);

class HostProcess {
public:
    HostProcess() = default;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess();

    // Makes a fresh root, this process's root from now on, and forks a host that runs `prepare`
    // (to attach a machine, say) and then loads `driver`. False when the host did not start.
    bool start(const std::string& driver, const std::function<void()>& prepare = {});

private:
    pid_t pid_ = -1;
    std::string root_;
};

}  // namespace qor::kernel::test
