// A kernel host serving a fresh root from a child process, for benchmarks: the client (this
// process) and the host run in two processes, as they do under qorsys.
#pragma once

#include <sys/types.h>

#include <stddef.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorbase/fd.h"
#include "qortest/temp_root.h"

namespace qor::kernel::test {

// Sends or receives exactly n bytes on a socket; false when the peer is gone.
bool io_all(int fd, void* p, size_t n, bool write);

// With QOR_BENCH_APART set, pins this process to `cpu` (the client to 0, the host to 1);
// otherwise both stay where taskset put them.
void bench_pin(int cpu);

// The baseline of the benchmarks whose operations cross to another party: a peer on a Unix socket
// that answers each request of `request_size` bytes with `reply_size` bytes at once, nothing else
// done. `answer` (may be empty) fills the reply from the request in the peer; the reply starts as
// `fill` bytes. The peer is a process, as a host under qorsys is, or a thread of this process, as
// an in-process host is: the baseline crosses what the measured operation crosses.
class BarePeer {
public:
    enum class Place { Process, Thread };
    BarePeer(size_t request_size, size_t reply_size, char fill,
             const std::function<void(const std::vector<char>& request, std::vector<char>& reply)>& answer = {},
             Place place = Place::Process);
    BarePeer(const BarePeer&) = delete;
    BarePeer& operator=(const BarePeer&) = delete;
    ~BarePeer();

    // This side's socket; -1 when the peer could not be started.
    int fd() const { return fd_.get(); }

private:
    qor::base::UniqueFd fd_;
    pid_t pid_ = -1;
    std::thread thread_;
};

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
    std::optional<qortest::TempRoot> root_;
};

}  // namespace qor::kernel::test
