/*
 * Puts the far end of a test or benchmark in another process or thread. HostProcess forks a child
 * that runs an InProcessHost and reports over a pipe whether it started; BarePeer answers
 * fixed-size requests over a socket pair, with no host involved. Both tie the peer's life to the
 * object, whose destructor ends the peer and waits for it.
 */
#include "qortest/host_process.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "qortest/inproc_host.h"
#include "qorbase/fd.h"

namespace qor::kernel::test {

// Loops because a stream socket may move fewer bytes than asked: 10 bytes can arrive as 6 and then
// 4. End of stream midway counts as failure, and n of 0 succeeds without a call.
bool io_all(int fd, void* p, size_t n, bool write) {
    auto b = static_cast<char*>(p);
    while (n) {
        ssize_t r = write ? ::send(fd, b, n, MSG_NOSIGNAL) : ::recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

void bench_pin(int cpu) {
    // Any value turns pinning on, even an empty one. The parent takes CPU 0 and the child CPU 1;
    // the child must pin itself again because affinity is inherited across fork.
    if (!std::getenv("QOR_BENCH_APART")) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

bool HostProcess::start(const std::string& driver, const std::function<void()>& prepare) {
    root_.emplace();
    auto ready = qor::base::make_pipe();
    if (!ready.read) return false;
    bench_pin(0);
    pid_ = ::fork();
    if (pid_ == 0) {
        bench_pin(1);
        ready.read.reset();
        if (prepare) prepare();
        InProcessHost host;
        char ok = host.start(driver) ? 1 : 0;
        (void)!::write(ready.write.get(), &ok, 1);
        ::pause();  // until the parent ends it
        ::_exit(0);
    }
    // The parent's write end must be closed before the read: if the child dies without reporting,
    // the read then sees end of file and start returns false instead of blocking.
    ready.write.reset();
    char ok = 0;
    return ::read(ready.read.get(), &ok, 1) == 1 && ok == 1;
}

HostProcess::~HostProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

namespace {

void answer_requests(int fd, size_t request_size, size_t reply_size, char fill,
                     const std::function<void(const std::vector<char>&, std::vector<char>&)>& answer) {
    // The reply buffer is reused, so bytes that answer leaves alone keep their value from the
    // previous round. Without an answer function every reply is just the fill byte.
    std::vector<char> request(request_size), reply(reply_size, fill);
    while (io_all(fd, request.data(), request.size(), false)) {
        if (answer) answer(request, reply);
        if (!io_all(fd, reply.data(), reply.size(), true)) break;
    }
}

}  // namespace

BarePeer::BarePeer(size_t request_size, size_t reply_size, char fill,
                   const std::function<void(const std::vector<char>&, std::vector<char>&)>& answer, Place place) {
    auto sv = qor::base::make_socket_pair(SOCK_STREAM | SOCK_CLOEXEC);
    if (!sv.first) return;
    if (place == Place::Thread) {
        thread_ = std::thread([peer = std::move(sv.second), request_size, reply_size, fill, answer] {
            answer_requests(peer.get(), request_size, reply_size, fill, answer);
        });
        fd_ = std::move(sv.first);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child drops its copy of the parent's end; otherwise closing fd_ in the parent would
        // never end the child's read.
        sv.first.reset();
        answer_requests(sv.second.get(), request_size, reply_size, fill, answer);
        ::_exit(0);
    }
    if (pid_ > 0) fd_ = std::move(sv.first);
}

BarePeer::~BarePeer() {
    fd_.reset();  // the peer's read ends, and with it the peer
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (thread_.joinable()) thread_.join();
}

}  // namespace qor::kernel::test
