// qorsys: the operating system of one system root. It listens on <root>/system/qorsys.sock and
// serves every connection on a thread of its own, so one stalled client never holds up another.
//
//   qorsys --root DIR             run in the foreground until SIGTERM, SIGINT or --shutdown
//   qorsys --root DIR --detach    the same in the background; returns once it is ready
//   qorsys --root DIR --shutdown  stops the qorsys of that root and waits until it is gone
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kernel_port.h"
#include "log.h"
#include "machine_hook.h"
#include "machine_server.h"
#include "pnp_host.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qorsys/protocol.h"
#include "qorsys/protocol_device.h"
#include "qorsys/wire.h"
#include "scm.h"

namespace {

using namespace qor::sys;
using qor::base::UniqueFd;

// Every connection holds one descriptor here. One process may hold most of them (each of its
// device handles is a connection), never all: the rest stay for the others and for qorsys itself.
struct ConnectionLimits {
    size_t all = 0;
    size_t per_process = 0;
};
ConnectionLimits connection_limits(size_t descriptors) {
    constexpr size_t kOwnUse = 64;  // the log, the sockets and pipes of qorsys, the drivers' files
    size_t all = descriptors > 2 * kOwnUse ? descriptors - kOwnUse : descriptors / 2;
    return {all, all - all / 4};
}
ConnectionLimits limits;

struct Connection {
    UniqueFd fd;
    pid_t peer = 0;
    bool refused = false;  // its process holds too many connections: it is told so and dropped
    std::thread thread;
    std::atomic<bool> done{false};
};

struct Daemon {
    std::mutex lock;  // guards connections, stopped, device_users, per_process
    std::condition_variable stopped_cv;
    std::condition_variable device_cv;  // a device connection ended
    std::list<std::unique_ptr<Connection>> connections;
    // Device connections being served, by the process at their other end: while one is, a
    // request of that process may still be running in a driver.
    std::map<pid_t, int> device_users;
    std::map<pid_t, size_t> per_process;  // open connections by the process at their other end
    bool stopped = false;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop_requested{false};
    qor::base::Pipe wake;   // a byte here ends the accept loop
    qor::base::Pipe ended;  // a byte here: a connection ended, the accept loop reaps it now

    void request_stop() {
        if (stop_requested.exchange(true)) return;
        device_cv.notify_all();
        char c = 's';
        if (::write(wake.write.get(), &c, 1) < 0) {
        }
    }
};

Daemon& daemon_state() {
    static Daemon* d = new Daemon;  // connection threads may still read it while main returns
    return *d;
}

const char* kind_name(uint32_t kind) {
    switch (ConnKind(kind)) {
    case ConnKind::Scm: return "scm";
    case ConnKind::ServiceDispatcher: return "service dispatcher";
    case ConnKind::Device: return "device";
    case ConnKind::Machine: return "machine";
    case ConnKind::Control: return "control";
    case ConnKind::Pnp: return "pnp";
    }
    return "unknown";
}

ucred peer_cred(int fd) {
    ucred cred{0, uid_t(-1), gid_t(-1)};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return ucred{0, uid_t(-1), gid_t(-1)};
    return cred;
}

pid_t peer_pid(int fd) { return peer_cred(fd).pid; }

// The account that owns the root; it and the superuser are the only ones this system serves.
uid_t root_owner = 0;

bool read_hello(int fd, Hello& hello) {
    FrameHeader h{};
    ssize_t n;
    do n = ::recv(fd, &h, sizeof(h), MSG_PEEK | MSG_WAITALL);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof(h)) || h.type != kMsgHello || h.length != sizeof(Hello)) return false;
    Frame frame;
    if (!recv_frame(fd, frame)) return false;
    std::memcpy(&hello, frame.payload.data(), sizeof(hello));
    return true;
}

void serve_control(int fd, pid_t peer) {
    Daemon& d = daemon_state();
    Frame frame;
    while (recv_frame(fd, frame)) {
        ControlReply reply{0, d.ready ? 1u : 0u, uint32_t(::getpid())};
        if (frame.type == kMsgControlProcessGone) {
            // The caller takes over what a dead process held; as on Windows, only once that
            // process's threads have left the kernel. Bounded, so a driver that never completes
            // a request cannot hold the caller for ever.
            uint32_t gone = 0;
            if (frame.payload.size() >= sizeof gone) std::memcpy(&gone, frame.payload.data(), sizeof gone);
            std::unique_lock lock(d.lock);
            d.device_cv.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return d.device_users.count(pid_t(gone)) == 0 || d.stop_requested; });
        } else if (frame.type == kMsgControlShutdown) {
            logf("shutdown requested by pid %d", int(peer));
            d.request_stop();
            std::unique_lock lock(d.lock);
            d.stopped_cv.wait(lock, [&] { return d.stopped; });
        } else if (frame.type != kMsgControlPing) {
            logf("pid %d sent message 0x%x on a control connection; dropped", int(peer), frame.type);
            return;
        }
        if (!send_frame(fd, kMsgControlReply, &reply, sizeof(reply))) return;
    }
}

// A process at its limit of connections: a device open is answered as Windows answers one handle
// too many; other kinds are dropped.
void refuse(int fd, pid_t peer, uint32_t kind) {
    logf("pid %d holds %zu connections, its limit; %s connection refused", int(peer), limits.per_process,
         kind_name(kind));
    Frame open;
    if (ConnKind(kind) != ConnKind::Device || !recv_frame(fd, open) || open.type != kMsgDevOpen) return;
    DevReply reply{int32_t(0xC000011F), 0, 0};  // STATUS_TOO_MANY_OPENED_FILES
    send_frame(fd, kMsgDevReply, &reply, sizeof(reply));
}

// Hands a connection to the part of the system that serves its kind.
void serve_connection(Connection* c) {
    int fd = c->fd.get();
    const ucred cred = peer_cred(fd);
    pid_t peer = cred.pid;
    Hello hello{};
    if (cred.uid != root_owner && cred.uid != 0) {
        logf("pid %d of uid %d is not the root's owner; dropped", int(peer), int(cred.uid));
    } else if (!read_hello(fd, hello)) {
        logf("pid %d: connection without a valid hello; dropped", int(peer));
    } else if (c->refused) {
        refuse(fd, peer, hello.kind);
    } else {
        qor::kernel::ClientIdentity who{uint32_t(peer), hello.tid, hello.bits == 32};
        logf("pid %d connected: %s", int(peer), kind_name(hello.kind));
        switch (ConnKind(hello.kind)) {
        case ConnKind::Scm: qor::scm::serve_client(fd, peer); break;
        case ConnKind::ServiceDispatcher: qor::scm::serve_dispatcher(fd, peer); break;
        case ConnKind::Control: serve_control(fd, peer); break;
        case ConnKind::Device:
            // The server is lent our descriptor (one per handle, so no duplicate); it stays ours for
            // shutdown to wake it.
            if (qor::sys::kernel_port::available()) {
                Daemon& d = daemon_state();
                {
                    std::lock_guard lock(d.lock);
                    ++d.device_users[peer];
                }
                qor::sys::kernel_port::serve_client(fd, who);
                {
                    std::lock_guard lock(d.lock);
                    if (--d.device_users[peer] == 0) d.device_users.erase(peer);
                }
                d.device_cv.notify_all();
            } else {
                logf("pid %d: device connection refused: no kernel host in this build", int(peer));
            }
            break;
        case ConnKind::Pnp: {
            UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (own) qor::sys::serve_pnp(std::move(own));
            break;
        }
        case ConnKind::Machine:
            if (auto server = machine_server()) {
                UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
                if (own) server(std::move(own), who);
            } else {
                logf("pid %d: machine connection refused: no machine attached", int(peer));
            }
            break;
        default: logf("pid %d: unknown connection kind %u; dropped", int(peer), hello.kind); break;
        }
    }
    // The peer learns now that we are done; the descriptor is closed when the thread is joined, so
    // its number cannot be reused while shutdown may still wake it.
    ::shutdown(fd, SHUT_RDWR);
    // What the peer sent and nobody read is dropped here: closed with unread input, the socket
    // would hand the peer a reset instead of the end of stream. Nothing more can arrive.
    char unread[4096];
    while (::recv(fd, unread, sizeof(unread), MSG_DONTWAIT) > 0) {
    }
    c->done = true;
    // Reaped at once, not at the next connection: a dead process's descriptors go now.
    char b = 'e';
    if (::write(daemon_state().ended.write.get(), &b, 1) < 0) {
    }
}

void reap_connections(bool all) {
    Daemon& d = daemon_state();
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(d.lock);
        for (auto it = d.connections.begin(); it != d.connections.end();) {
            if (all || (*it)->done) {
                auto count = d.per_process.find((*it)->peer);
                if (count != d.per_process.end() && --count->second == 0) d.per_process.erase(count);
                finished.push_back(std::move(*it));
                it = d.connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (!c->done) ::shutdown(c->fd.get(), SHUT_RD);  // wakes a thread blocked on a silent peer
        c->thread.join();
    }
}

UniqueFd listen_on(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // a leftover of a qorsys that died; we hold the pid lock
    // Owner-only from the moment it exists, whatever umask we were started with.
    const mode_t old_mask = ::umask(0177);
    const bool bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::umask(old_mask);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 128) != 0) {
        int e = errno;
        fd.reset();
        errno = e;
    }
    return fd;
}

// Takes the root's pid file lock; none with a message in error when another qorsys holds it.
UniqueFd lock_pid_file(const std::string& path, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, qor::base::kOwnerFileMode));
    if (!fd) {
        error = "cannot open " + path + ": " + ::strerror(errno);
        return fd;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t n = ::pread(fd.get(), buf, sizeof(buf) - 1, 0);
        std::string other = n > 0 ? std::string(buf, size_t(n)) : "?";
        while (!other.empty() && (other.back() == '\n' || other.back() == ' ')) other.pop_back();
        error = "another qorsys (pid " + other + ") is already running on this root";
        return UniqueFd();
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    }
    return fd;
}

// Everything the daemon does between taking the lock and exiting. `ready` (when valid) hears one
// byte once the system is up, or the reason it could not come up.
int run(const std::string& root, UniqueFd ready) {
    auto fail = [&](const std::string& why) {
        if (ready) {
            if (::write(ready.get(), why.data(), why.size()) < 0) {
            }
        } else {
            ::fprintf(stderr, "qorsys: %s\n", why.c_str());
        }
        return 1;
    };
    std::string system_dir = root + "/system";
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("no root folder " + root);
    root_owner = st.st_uid;
    if (::mkdir(system_dir.c_str(), qor::base::kOwnerDirMode) != 0 && errno != EEXIST)
        return fail("cannot make " + system_dir + ": " + ::strerror(errno));
    ::chmod(system_dir.c_str(), qor::base::kOwnerDirMode);
    std::string error;
    UniqueFd pid_fd = lock_pid_file(system_dir + "/qorsys.pid", error);
    if (!pid_fd) return fail(error + " (" + root + ")");
    if (!open_log(system_dir + "/qorsys.log")) return fail("cannot open " + system_dir + "/qorsys.log");
    limits = connection_limits(qor::base::raise_descriptor_limit());

    // Signals are taken by one thread; children get a clean mask when they are spawned.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR2);  // our own wake-up of the signal thread at the end
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Daemon& d = daemon_state();
    d.wake = qor::base::make_pipe(O_CLOEXEC);
    d.ended = qor::base::make_pipe(O_CLOEXEC | O_NONBLOCK);
    if (!d.wake.read || !d.ended.read) return fail("cannot make a pipe");
    std::string sock = socket_path();
    UniqueFd listen_sock = listen_on(sock);
    if (!listen_sock) return fail("cannot listen on " + sock + ": " + ::strerror(errno));
    logf("qorsys %d started on root %s%s", int(::getpid()), root.c_str(),
         qor::sys::kernel_port::available() ? "" : " (no kernel host in this build)");

    // The hardware is there before any connection or boot driver can look for it.
    std::string machine_error;
    if (!qor::sys::attach_machine(root, &machine_error)) logf("no machine: %s", machine_error.c_str());

    std::thread signal_thread([signals] {
        int sig = 0;
        if (::sigwait(&signals, &sig) == 0 && sig != SIGUSR2) {
            logf("signal %d: shutting down", sig);
        }
        daemon_state().request_stop();
    });

    std::thread accept_thread([listen_fd = listen_sock.get(), &d] {
        UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        for (;;) {
            pollfd fds[3] = {{listen_fd, POLLIN, 0}, {d.wake.read.get(), POLLIN, 0}, {d.ended.read.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (fds[2].revents & POLLIN) {
                char drain[64];
                while (::read(d.ended.read.get(), drain, sizeof(drain)) > 0) {
                }
                reap_connections(false);
            }
            if (!(fds[0].revents & POLLIN)) continue;
            UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd && (errno == EMFILE || errno == ENFILE)) {
                // Out of descriptors all the same: the spare one takes the client off the queue
                // to close it, or the loop would spin on a listener that stays readable.
                spare.reset();
                UniqueFd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
                spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                logf("out of descriptors; a connection refused");
                continue;
            }
            if (!fd) continue;
            reap_connections(false);
            std::lock_guard lock(d.lock);
            if (d.connections.size() >= limits.all) {
                logf("too many connections; pid %d refused", int(peer_pid(fd.get())));
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->peer = peer_pid(fd.get());
            c->refused = d.per_process[c->peer]++ >= limits.per_process;
            c->fd = std::move(fd);
            Connection* raw = c.get();
            try {
                c->thread = std::thread(serve_connection, raw);
            } catch (const std::system_error&) {
                // Out of threads: this client goes unserved, qorsys and the others go on.
                logf("no thread for a connection of pid %d; refused", int(c->peer));
                if (--d.per_process[c->peer] == 0) d.per_process.erase(c->peer);
                continue;
            }
            d.connections.push_back(std::move(c));
        }
    });

    qor::scm::boot();
    d.ready = true;
    logf("ready");
    if (ready) {
        char c = 0;
        if (::write(ready.get(), &c, 1) < 0) {
        }
        ready.reset();
    }

    accept_thread.join();
    listen_sock.reset();
    ::unlink(sock.c_str());
    logf("stopping: services, then drivers");
    qor::scm::shutdown();
    {
        std::lock_guard lock(d.lock);
        d.stopped = true;
    }
    d.stopped_cv.notify_all();
    reap_connections(true);
    qor::sys::detach_machine();
    ::pthread_kill(signal_thread.native_handle(), SIGUSR2);
    signal_thread.join();
    logf("qorsys %d stopped", int(::getpid()));
    return 0;
}

int shutdown_other(const std::string& root) {
    UniqueFd fd(connect_qorsys());
    if (!fd) {
        ::fprintf(stderr, "qorsys: no qorsys is running on %s\n", root.c_str());
        return 1;
    }
    Hello hello{uint32_t(ConnKind::Control), uint32_t(::getpid()), uint32_t(::gettid()), uint32_t(sizeof(void*) * 8)};
    Frame reply;
    bool ok = send_frame(fd.get(), kMsgHello, &hello, sizeof(hello)) &&
              send_frame(fd.get(), kMsgControlShutdown, nullptr, 0) && recv_frame(fd.get(), reply) &&
              reply.type == kMsgControlReply;
    fd.reset();
    if (!ok) {
        ::fprintf(stderr, "qorsys: the qorsys of %s did not confirm its shutdown\n", root.c_str());
        return 1;
    }
    // Gone means the pid lock is free again; a new qorsys may start the moment we return.
    std::string pid_path = root + "/system/qorsys.pid";
    for (int i = 0; i < 2000; ++i) {
        UniqueFd pf(::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!pf) return 0;
        if (::flock(pf.get(), LOCK_EX | LOCK_NB) == 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::fprintf(stderr, "qorsys: the qorsys of %s is still running\n", root.c_str());
    return 1;
}

int usage() {
    ::fprintf(stderr, "usage: qorsys --root DIR [--detach | --shutdown]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    bool detach = false, stop = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a.rfind("--root=", 0) == 0) {
            root = a.substr(7);
        } else if (a == "--detach") {
            detach = true;
        } else if (a == "--shutdown") {
            stop = true;
        } else {
            return usage();
        }
    }
    if (detach && stop) return usage();
    if (root.empty()) {
        auto env = qor::base::root();
        if (!env) return usage();
        root = *env;
    }
    if (root[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd))) root = std::string(cwd) + "/" + root;
    }
    qor::base::set_root(root);
    root = *qor::base::root();
    if (stop) return shutdown_other(root);
    if (!detach) return run(root, UniqueFd());

    auto ready = qor::base::make_pipe(O_CLOEXEC);
    if (!ready.read) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ready.read.reset();
        ::setsid();
        UniqueFd null_fd(::open("/dev/null", O_RDWR));
        if (null_fd) {
            ::dup2(null_fd.get(), 0);
            ::dup2(null_fd.get(), 1);
            ::dup2(null_fd.get(), 2);
            if (null_fd.get() <= 2) (void)null_fd.release();  // it is one of the standard streams now
            null_fd.reset();
        }
        ::_exit(run(root, std::move(ready.write)));
    }
    ready.write.reset();
    std::string message;
    char buf[512];
    ssize_t n;
    while ((n = ::read(ready.read.get(), buf, sizeof(buf))) > 0) {
        message.append(buf, size_t(n));
        if (message.size() == 1 && message[0] == 0) break;
    }
    ready.read.reset();
    if (message.size() == 1 && message[0] == 0) return 0;
    ::fprintf(stderr, "qorsys: %s\n", message.empty() ? "did not come up" : message.c_str());
    return 1;
}
