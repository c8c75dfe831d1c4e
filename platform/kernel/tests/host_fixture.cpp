#include "host_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qorbase/root.h"
#include "qorkrnl/host.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"

namespace qor::kernel::test {

void HostFixture::SetUp() {
    char tmpl[] = "/tmp/qorkrnl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    qor::base::set_root(root_);
    ::mkdir((root_ + "/system").c_str(), 0755);
    before_start();

    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = qor::sys::socket_path();
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listen_fd_, 64), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
    ASSERT_EQ(Host::instance().load_driver("qortest", QORKRNL_TESTDRV_PATH), STATUS_SUCCESS);
}

void HostFixture::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(clients_lock_);
        clients_.emplace_back([fd] {
            qor::sys::Frame hello;
            ucred cred{};
            socklen_t len = sizeof(cred);
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            if (!qor::sys::recv_frame(fd, hello) || hello.payload.size() != sizeof(qor::sys::Hello)) {
                ::close(fd);
                return;
            }
            qor::sys::Hello h;
            std::memcpy(&h, hello.payload.data(), sizeof(h));
            Host::instance().serve_client(fd, ClientIdentity{uint32_t(cred.pid), h.tid, h.bits == 32});
        });
    }
}

void HostFixture::TearDown() {
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : clients_) t.join();
    if (Host::instance().is_loaded("qortest")) Host::instance().unload_driver("qortest");
    if (!root_.empty()) std::filesystem::remove_all(root_);
}

HANDLE HostFixture::open(const char* path, DWORD access) {
    return CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TestStats HostFixture::stats(HANDLE h) {
    TestStats s;
    std::memset(&s, 0xEE, sizeof(s));
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_STATS, nullptr, 0, &s, sizeof(s), &n, nullptr));
    EXPECT_EQ(n, sizeof(s));
    return s;
}

std::string HostFixture::read_file(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace qor::kernel::test
