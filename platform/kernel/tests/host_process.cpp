/*
 * Forks helper processes for benchmarks and talks to them over pipes and sockets. HostProcess runs
 * a full kernel host in its child and learns over a pipe whether it started; BarePeer's child only
 * answers fixed-size requests, with no host involved. Both destructors end and reap their child.
 */
#include "host_process.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "inproc_host.h"

namespace qor::kernel::test {

bool io_all(int fd, void* p, size_t n, bool write) {
    auto b = static_cast<char*>(p);
    while (n) {
        ssize_t r = write ? ::send(fd, b, n, MSG_NOSIGNAL) : ::recv(fd, b, n, 0);
        // Zero means the peer closed and a negative value an error; either way the transfer may
        // have stopped partway.
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

void bench_pin(int cpu) {
    if (!std::getenv("QOR_BENCH_APART")) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

bool HostProcess::start(const std::string& driver, const std::function<void()>& prepare) {
    root_.emplace();
    int ready[2];
    if (::pipe(ready) != 0) return false;
    bench_pin(0);
    pid_ = ::fork();
    if (pid_ == 0) {
        bench_pin(1);
        ::close(ready[0]);
        if (prepare) prepare();
        InProcessHost host;
        char ok = host.start(driver) ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        ::pause();  // until the parent ends it
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its own write end, so a child that dies early, or a failed fork, gives
    // end of file here instead of a hang.
    bool started = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    return started;
}

HostProcess::~HostProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

BarePeer::BarePeer(size_t request_size, size_t reply_size, char fill,
                   const std::function<void(const std::vector<char>&, std::vector<char>&)>& answer) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(sv[0]);
        std::vector<char> request(request_size), reply(reply_size, fill);
        while (io_all(sv[1], request.data(), request.size(), false)) {
            if (answer) answer(request, reply);
            if (!io_all(sv[1], reply.data(), reply.size(), true)) break;
        }
        ::_exit(0);
    }
    ::close(sv[1]);
    if (pid_ < 0) {
        ::close(sv[0]);
        return;
    }
    fd_ = sv[0];
}

BarePeer::~BarePeer() {
    // Closing comes before waiting: the child leaves its loop only when its receive fails, so the
    // other order would wait forever.
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace qor::kernel::test
