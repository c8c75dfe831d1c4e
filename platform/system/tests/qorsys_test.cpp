// qorsys itself: one per root, a log, and no client that can harm it or hold up another.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "image_path.h"
#include "qorbase/fd.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"
#include "qortest/eventually.h"
#include "qortest/qorsys_fixture.h"

namespace qortest {
namespace {

using Qorsys = Booted;

// A failed connect is recorded but does not end the test, because ASSERT macros cannot be used in
// a function that returns a value. The caller then holds an empty descriptor.
qor::base::UniqueFd raw_connect() {
    qor::base::UniqueFd fd(qor::sys::connect_qorsys());
    EXPECT_TRUE(fd);
    return fd;
}

// A failed ASSERT returns from this helper only; the calling test carries on with its next line.
void send_hello(int fd, qor::sys::ConnKind kind) {
    qor::sys::Hello hello{uint32_t(kind), uint32_t(getpid()), 0, 64};
    ASSERT_TRUE(qor::sys::send_frame(fd, qor::sys::kMsgHello, &hello, sizeof(hello)));
}

// Runs a whole control round on a connection of its own: hello, ping, one reply. The chain stops
// at the first step that fails, and the payload size is checked before the bytes are copied. If
// anything failed, r stays zeroed and the result is false.
bool ping() {
    qor::base::UniqueFd conn(qor::sys::connect_qorsys());
    if (!conn) return false;
    const int fd = conn.get();
    qor::sys::Hello hello{uint32_t(qor::sys::ConnKind::Control), uint32_t(getpid()), 0, 64};
    qor::sys::Frame reply;
    bool ok = qor::sys::send_frame(fd, qor::sys::kMsgHello, &hello, sizeof(hello)) &&
              qor::sys::send_frame(fd, qor::sys::kMsgControlPing, nullptr, 0) && qor::sys::recv_frame(fd, reply) &&
              reply.type == qor::sys::kMsgControlReply && reply.payload.size() == sizeof(qor::sys::ControlReply);
    qor::sys::ControlReply r{};
    if (ok) std::memcpy(&r, reply.payload.data(), sizeof(r));
    return ok && r.ready == 1 && r.pid != 0;
}

// True when qorsys closed this connection (reads end of stream within a short wait).
bool closed_by_peer(int fd) {
    // Without the 2 second limit a connection that qorsys keeps open would hang the test. On
    // timeout recv returns -1, which counts as not closed.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    // Only an orderly end of stream returns 0. A byte of data gives 1 and an error gives -1, so
    // both report false.
    return ::recv(fd, &c, 1, 0) == 0;
}

// The SCM still answers: a full open / query / close round.
bool scm_answers() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return false;
    // No such service is needed: the specific error must come back, which tells an answered
    // request from a broken connection.
    SC_HANDLE s = OpenServiceA(scm, "Nobody", SERVICE_QUERY_STATUS);
    // The error is read before CloseServiceHandle, which may overwrite it.
    bool ok = !s && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    CloseServiceHandle(scm);
    return ok;
}

TEST_F(Qorsys, AnswersReadyAndLogs) {
    EXPECT_TRUE(ping());
    // Both rounds come before the log is read, since the "connected: control" line checked below
    // needs a control client to have connected.
    EXPECT_TRUE(scm_answers());
    std::string log = read_file(root_.path() + "/system/qorsys.log");
    EXPECT_NE(log.find("started on root " + root_.path()), std::string::npos) << log;
    EXPECT_NE(log.find("ready"), std::string::npos);
    EXPECT_NE(log.find("connected: control"), std::string::npos);
}

TEST_F(Qorsys, SecondQorsysOnTheSameRootFails) {
    auto r = run({QORSYS_PATH, "--root", root_.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("already running"), std::string::npos) << r.out;
    // The refusal has to name the process that holds the root, so its pid is looked for in the
    // output.
    EXPECT_NE(r.out.find(std::to_string(daemon_pid_)), std::string::npos) << r.out;
    // With --detach the failure must still reach the exit code of the command that was started.
    r = run({QORSYS_PATH, "--root", root_.path(), "--detach"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("already running"), std::string::npos) << r.out;
    EXPECT_TRUE(ping());  // the first one is untouched
}

// Three stalled connections stay open through most of the test, so each later scm_answers also
// shows that they hold up nobody. Junk that must get its connection closed comes next, then
// clients that vanish.
TEST_F(Qorsys, SurvivesGarbageDeadAndStalledClients) {
    // A client that connects and says nothing stays connected while everyone else is served.
    auto stalled = raw_connect();
    // One that sends half a hello and stalls.
    auto half_hello = raw_connect();
    // Three bytes are less than the 8-byte frame header, so the server is left waiting for the
    // rest.
    ASSERT_EQ(::send(half_hello.get(), "\x01\x00\x00", 3, MSG_NOSIGNAL), 3);
    // An SCM client that stalls in the middle of a request.
    auto stalled_request = raw_connect();
    send_hello(stalled_request.get(), qor::sys::ConnKind::Scm);
    // The header announces 100 payload bytes but only 10 follow, which leaves the request 90
    // short.
    qor::sys::FrameHeader h{qor::sys::kMsgScmOpenManager, 100};
    ASSERT_EQ(::send(stalled_request.get(), &h, sizeof(h), MSG_NOSIGNAL), ssize_t(sizeof(h)));
    ASSERT_EQ(::send(stalled_request.get(), "0123456789", 10, MSG_NOSIGNAL), 10);
    EXPECT_TRUE(scm_answers());

    // With hello_first set, a well-formed hello carrying kind goes ahead of bytes; otherwise bytes
    // are the first thing sent and kind is not used.
    struct Junk {
        const char* what;
        std::vector<uint8_t> bytes;
        bool hello_first;
        qor::sys::ConnKind kind;
    };
    std::vector<uint8_t> huge(8);
    // The length claims 2147483647 bytes and none are sent, so the connection has to be closed on
    // the strength of the header alone.
    uint32_t huge_header[2] = {qor::sys::kMsgScmOpenManager, 0x7fffffff};
    std::memcpy(huge.data(), huge_header, 8);
    std::vector<uint8_t> wrong_hello(8 + 3);
    // This frame is complete, with 3 payload bytes as announced; only its size is wrong for a
    // Hello.
    uint32_t wrong_hello_header[2] = {qor::sys::kMsgHello, 3};
    std::memcpy(wrong_hello.data(), wrong_hello_header, 8);
    std::vector<uint8_t> bad_strings(8 + sizeof(qor::sys::ScmRequest));
    // The frame length is truthful here, so the frame itself arrives whole and the fault lies in
    // the string count inside it.
    uint32_t bad_strings_header[2] = {qor::sys::kMsgScmOpenService, sizeof(qor::sys::ScmRequest)};
    qor::sys::ScmRequest lying{};
    lying.nstrings = 1000;  // more strings than bytes
    std::memcpy(bad_strings.data(), bad_strings_header, 8);
    std::memcpy(bad_strings.data() + 8, &lying, sizeof(lying));
    // Read as a little-endian frame header, the first 8 bytes give type 0x20544547 ("GET ") and
    // length 0x5448202F, more than 1.4 billion bytes.
    std::vector<uint8_t> text = {'G', 'E', 'T', ' ', '/', ' ',  'H',  'T',  'T',
                                 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'};
    const Junk cases[] = {
        {"text instead of a hello", text, false, {}},
        {"hello of the wrong size", wrong_hello, false, {}},
        {"unknown connection kind", {}, true, qor::sys::ConnKind(77)},
        {"huge frame on an SCM connection", huge, true, qor::sys::ConnKind::Scm},
        {"dispatcher message on an SCM connection", text, true, qor::sys::ConnKind::Scm},
        {"string count larger than the frame", bad_strings, true, qor::sys::ConnKind::Scm},
        {"garbage as a dispatcher", text, true, qor::sys::ConnKind::ServiceDispatcher},
        {"garbage on a control connection", text, true, qor::sys::ConnKind::Control},
    };
    // Every case uses a new connection and must end with qorsys closing it. The SCM is asked again
    // after each one, so a failure names the input that caused it.
    for (const auto& c : cases) {
        auto fd = raw_connect();
        if (c.hello_first) send_hello(fd.get(), c.kind);
        if (!c.bytes.empty()) ::send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closed_by_peer(fd.get())) << c.what;
        fd.reset();
        EXPECT_TRUE(scm_answers()) << c.what;
    }

    // Clients that die: connect and vanish, and vanish in the middle of a request.
    for (int i = 0; i < 20; ++i) {
        auto fd = raw_connect();
        // Even rounds vanish without sending anything. Odd rounds leave after a hello and a header
        // whose 100 payload bytes never come.
        if (i % 2) {
            send_hello(fd.get(), qor::sys::ConnKind::Scm);
            ::send(fd.get(), &h, sizeof(h), MSG_NOSIGNAL);
        }
        fd.reset();
    }
    EXPECT_TRUE(scm_answers());
    EXPECT_TRUE(ping());
    // Released only now, so that all the checks above ran with the stalled clients still
    // connected.
    stalled.reset();
    half_hello.reset();
    stalled_request.reset();
    std::string log = read_file(root_.path() + "/system/qorsys.log");
    EXPECT_NE(log.find("without a valid hello"), std::string::npos);
    EXPECT_NE(log.find("malformed request"), std::string::npos);
}

// Each entry of /proc/<pid>/fd is one open descriptor. A directory that cannot be read counts as
// 0, which the test below rejects before it compares anything.
size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : size_t(std::distance(it, std::filesystem::directory_iterator()));
}

// A client that goes away takes its connection's descriptor with it at once, not when some other
// client connects later.
TEST_F(Qorsys, AnEndedConnectionIsClosedWithoutWaitingForTheNext) {
    auto fd = raw_connect();
    send_hello(fd.get(), qor::sys::ConnKind::Control);
    qor::sys::Frame reply;
    ASSERT_TRUE(qor::sys::send_frame(fd.get(), qor::sys::kMsgControlPing, nullptr, 0));
    ASSERT_TRUE(qor::sys::recv_frame(fd.get(), reply));  // served: its descriptor is open in qorsys
    size_t with_it = open_descriptors(daemon_pid_);
    ASSERT_GT(with_it, 0u);
    fd.reset();
    // The close happens in another process, so the count is polled. No new client connects
    // meanwhile, as that could trigger the very cleanup that must not be needed.
    EXPECT_TRUE(eventually([&] { return open_descriptors(daemon_pid_) < with_it; }))
        << open_descriptors(daemon_pid_) << " descriptors open, " << with_it << " with the connection";
}

TEST_F(Qorsys, ShutdownWithStalledClientsConnected) {
    auto stalled = raw_connect();
    send_hello(stalled.get(), qor::sys::ConnKind::Scm);
    shut_down();  // returns once qorsys is gone; the stalled client did not hold it up
    EXPECT_FALSE(process_alive(daemon_pid_));
    // The client still holds its own end, so it can observe that the server's end is gone.
    EXPECT_TRUE(closed_by_peer(stalled.get()));
    stalled.reset();
}

// qorsys started by someone whose umask lets every account in.
class QorsysUnderOpenUmask : public Booted {
protected:
    // A child process inherits the umask, so it is opened just while the fixture starts up and
    // then put back for the rest of the test process.
    void SetUp() override {
        const mode_t old = ::umask(0);
        Booted::SetUp();
        ::umask(old);
    }
};

TEST_F(QorsysUnderOpenUmask, SocketIsOwnerOnly) {
    struct stat st;
    ASSERT_EQ(::stat(qor::sys::socket_path().c_str(), &st), 0);
    // The mask drops the file type bits; the permissions must be exactly read and write for the
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(ping());
    for (const char* rel : {"system", "system/qorsys.log", "system/qorsys.pid"}) {
        ASSERT_EQ(::stat(root_.host(rel).c_str(), &st), 0) << rel;
        // Only the group and other bits are compared, because the owner's bits differ between a
        // directory and a file.
        EXPECT_EQ(st.st_mode & 0077, 0u) << rel;
    }
}

// Another account that reaches the socket anyway (its mode widened by hand) is not served.
TEST_F(Qorsys, RefusesAPeerOfAnotherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to become another account";
    const std::string sock = qor::sys::socket_path();
    // The other account must be able to pass through both folders; otherwise connect would fail on
    // them and the peer check would never be reached.
    for (const std::string& p : {root_.path(), root_.path() + "/system"}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 3 when it could not change account, 4 when it could
    // not connect, 1 when it was answered, 0 when it was refused. It leaves with _exit so that the
    // fixture's teardown does not run a second time in the copy.
    if (child == 0) {
        // The group goes first, since setgid is no longer permitted once setuid has given up root.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        qor::base::UniqueFd fd(qor::sys::connect_qorsys());
        if (!fd) ::_exit(4);
        qor::sys::Hello hello{uint32_t(qor::sys::ConnKind::Control), uint32_t(getpid()), 0, 64};
        qor::sys::Frame reply;
        // The request is a shutdown, so serving it would also show in the parent's check that
        // qorsys is still alive.
        bool answered = qor::sys::send_frame(fd.get(), qor::sys::kMsgHello, &hello, sizeof(hello)) &&
                        qor::sys::send_frame(fd.get(), qor::sys::kMsgControlShutdown, nullptr, 0) &&
                        qor::sys::recv_frame(fd.get(), reply);
        ::_exit(answered ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(process_alive(daemon_pid_));
    EXPECT_TRUE(ping());
    EXPECT_NE(read_file(root_.path() + "/system/qorsys.log").find("not the root's owner"), std::string::npos);
}

// Exit code 1 stands for a command that could not be carried out, 2 for an option that is not
// known. The --detach case checks that a missing root is still reported to the caller.
TEST(QorsysCommandLine, ShutdownWithoutQorsysFailsClearly) {
    TempRoot root;
    auto r = run({QORSYS_PATH, "--root", root.path(), "--shutdown"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("no qorsys is running"), std::string::npos) << r.out;
    r = run({QORSYS_PATH, "--bogus"});
    EXPECT_EQ(r.code, 2);
    r = run({QORSYS_PATH, "--root", root.path() + "/missing", "--detach"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("no root folder"), std::string::npos) << r.out;
}

struct DriverPathCase {
    const char* image;
    const char* service;
    const char* under_root;  // expected host path below the root
};

TEST(DriverImagePath, MapsTheFormsWindowsAccepts) {
    TempRoot root;
    const DriverPathCase cases[] = {
        {"\\SystemRoot\\System32\\drivers\\smb.sys", "smb", "/drive_c/Windows/System32/drivers/smb.sys"},
        {"\\systemroot\\system32\\DRIVERS\\smb.sys", "smb", "/drive_c/Windows/System32/drivers/smb.sys"},
        {"System32\\drivers\\qorpxi.sys", "qorpxi", "/drive_c/Windows/System32/drivers/qorpxi.sys"},
        {"\\??\\C:\\Drivers\\x.sys", "x", "/drive_c/Drivers/x.sys"},
        {"C:\\Windows\\System32\\drivers\\y.sys", "y", "/drive_c/Windows/System32/drivers/y.sys"},
        {"", "dflt", "/drive_c/Windows/System32/drivers/dflt.sys"},
    };
    for (const auto& c : cases) {
        auto host = qor::scm::driver_host_path(c.image, c.service);
        // The result is dereferenced on the next line, so an empty one has to end the test here.
        ASSERT_TRUE(host) << c.image;
        EXPECT_EQ(*host, root.path() + c.under_root) << c.image;
    }
    // A device path and a drive other than C: have no place below the root, so the result is empty
    // rather than a guessed path.
    EXPECT_FALSE(qor::scm::driver_host_path("\\Device\\Harddisk0\\x.sys", "x"));
    EXPECT_FALSE(qor::scm::driver_host_path("D:\\x.sys", "x"));
}

}  // namespace
}  // namespace qortest
