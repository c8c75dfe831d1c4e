/*
 * Runs the kernel host within the calling process, behind the same kind of Unix socket that
 * clients connect to. start() binds the socket, starts an accepting thread and loads one driver;
 * each connection then gets a thread that reads a Hello frame and hands the session to the Host
 * singleton. stop() undoes this in order, and waits for sessions still running.
 */
#include "qortest/inproc_host.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "qorkrnl/host.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"

namespace qor::kernel::test {

bool InProcessHost::start(const std::string& driver_path, const std::string& service) {
    service_ = service;
    listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_fd_) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = qor::sys::socket_path();
    // The length must be strictly below the size of sun_path, since the copy below includes the
    // terminating null.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_.get(), 64) != 0) {
        stop();
        return false;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
    if (Host::instance().load_driver(service_, driver_path) != 0) {
        // The acceptor is already running here, so it has to be joined through stop(); destroying
        // a joinable std::thread would terminate the process.
        stop();
        return false;
    }
    return true;
}

void InProcessHost::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(clients_lock_);
        clients_.emplace_back([fd] {
            // Owns the descriptor for the whole session, so it is also closed when the first frame
            // is missing or is not exactly the size of a Hello.
            qor::base::UniqueFd conn(fd);
            qor::sys::Frame hello;
            ucred cred{};
            socklen_t len = sizeof(cred);
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            if (!qor::sys::recv_frame(fd, hello) || hello.payload.size() != sizeof(qor::sys::Hello)) return;
            qor::sys::Hello h;
            std::memcpy(&h, hello.payload.data(), sizeof(h));
            // Lent to the host until the session ends; closed here after.
            Host::instance().serve_client(fd, ClientIdentity{uint32_t(cred.pid), h.tid, h.bits == 32});
        });
    }
}

void InProcessHost::stop() {
    if (listen_fd_) {
        ::shutdown(listen_fd_.get(), SHUT_RDWR);
        listen_fd_.reset();
    }
    if (acceptor_.joinable()) acceptor_.join();
    // No lock is needed: only the acceptor adds threads, and it has been joined. Each join lasts
    // until that client's session ends.
    for (auto& t : clients_) t.join();
    clients_.clear();
    if (Host::instance().is_loaded(service_)) Host::instance().unload_driver(service_);
}

}  // namespace qor::kernel::test
