#include "host_process.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "inproc_host.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"

namespace qor::kernel::test {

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
    if (!std::getenv("QOR_BENCH_APART")) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

bool HostProcess::start(const std::string& driver, const std::function<void()>& prepare) {
    char tmpl[] = "/tmp/qorkrnl-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    root_ = tmpl;
    qor::base::set_root(root_);
    ::mkdir((root_ + "/system").c_str(), 0755);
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
    ready.write.reset();
    char ok = 0;
    return ::read(ready.read.get(), &ok, 1) == 1 && ok == 1;
}

HostProcess::~HostProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_);
}

}  // namespace qor::kernel::test
