/*
 * Forks a child that runs a kernel host on a fresh temporary root, while the parent stays the
 * client. The root is set before the fork, so both processes use the same one. The parent then
 * waits for one status byte on a pipe, and the child stays paused, keeping its machine and host
 * alive, until stop_host kills it.
 */
#include "machine_host_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "inproc_host.h"
#include "qorbase/root.h"
#include "qorkrnl/machine_link.h"
#include "qormachine/machine.h"

namespace qor::kernel::bench {

bool start_host(HostProcess& h, const char* driver_path, const char* machine) {
    char tmpl[] = "/tmp/qorkrnl-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    h.root = tmpl;
    qor::base::set_root(h.root);
    ::mkdir((h.root + "/system").c_str(), 0755);
    int ready[2];
    if (::pipe(ready) != 0) return false;
    h.pid = ::fork();
    if (h.pid == 0) {
        ::close(ready[0]);
        std::unique_ptr<qor::machine::Machine> m;
        if (machine) {
            auto path = qor::machine::machine_file(machine);
            if (path) m = qor::machine::Machine::load_file(*path);
            qor::kernel::set_machine(m.get());
        }
        qor::kernel::test::InProcessHost host;
        // A named machine that did not load also reports 0, and the driver is then not started.
        char ok = (!machine || m) && host.start(driver_path) ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        ::pause();  // until the parent ends it
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // End of file, as when the child dies before writing, also counts as not started.
    bool started = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    return started;
}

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

void stop_host(HostProcess& h) {
    // pid is -1 until a fork succeeds, and kill with -1 would signal every process this one may
    // signal.
    if (h.pid > 0) {
        ::kill(h.pid, SIGKILL);
        ::waitpid(h.pid, nullptr, 0);
    }
    if (!h.root.empty()) std::filesystem::remove_all(h.root);
}

}  // namespace qor::kernel::bench
