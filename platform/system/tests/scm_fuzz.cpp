// Fuzzes qorsys's service control manager with decoded requests on one Scm connection: open the
// manager, create, open, delete, start, control, query and close, on the handles earlier replies
// gave (or on made-up ones), with access masks, types, start types, controls and names near and
// past what is valid. The programs a service may run come from a fixed table: the test service
// program installed under two names (its modes: runs and stops, accepts no stop, crashes), or
// files that are not there, so no input can start anything else. The rig stands in for qorsys's
// accept loop only for what a started service opens: its dispatcher connection.
// Checks:
// - every request gets one well-formed reply, a handle only with success, a status only in range,
//   and a malformed or foreign message ends the connection;
// - a handle answers until it is closed, and after that (or one never given) is ERROR_INVALID_HANDLE;
// - afterwards a second connection stops and deletes whatever the input left: then no service is
//   left in the database, each one stopped with no process, and every service process has ended.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <winsvc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qorsys/protocol.h"
#include "qorsys/wire.h"
#include "qortest/fuzz_rig.h"
#include "qortest/temp_root.h"
#include "registry_store.h"
#include "scm.h"
#include "service_db.h"

namespace {

using namespace qor::sys;
using qortest::fuzz_check;
using Clock = std::chrono::steady_clock;

// What a started service opens on qorsys's socket: its dispatcher connection, served as qorsys
// serves it. Other kinds are closed unanswered.
class DispatcherListener {
public:
    explicit DispatcherListener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        fuzz_check(fd_ >= 0 && path.size() < sizeof(addr.sun_path));
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fuzz_check(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 16) == 0);
        thread_ = std::thread([this] { accept_loop(); });
    }
    void stop() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        // A dispatcher still served ends with its process, which the service control manager's
        // shutdown has killed by now.
        while (serving_ > 0) std::this_thread::yield();
    }

private:
    void accept_loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ucred cred{};
            socklen_t len = sizeof(cred);
            ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            ++serving_;
            std::thread([this, c, pid = cred.pid] {
                Frame hello;
                Hello h{};
                if (recv_frame(c, hello) && hello.type == kMsgHello && hello.payload.size() == sizeof(h)) {
                    std::memcpy(&h, hello.payload.data(), sizeof(h));
                    if (ConnKind(h.kind) == ConnKind::ServiceDispatcher) qor::scm::serve_dispatcher(c, pid);
                }
                ::close(c);
                --serving_;
            }).detach();
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<int> serving_{0};
};

// One Scm connection, served on a thread as qorsys serves it.
class Connection {
public:
    Connection() {
        int fds[2];
        fuzz_check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        mine_ = fds[0];
        server_ = std::thread([fd = fds[1]] {
            qor::scm::serve_client(fd, ::getpid());
            ::close(fd);
        });
    }
    ~Connection() { end(); }
    // Sends one frame as it is; false once the server has dropped the connection.
    bool send(uint32_t type, const std::vector<uint8_t>& payload) {
        return send_frame(mine_, type, payload.data(), uint32_t(payload.size()));
    }
    // The reply to the last request, or false when the connection ended instead.
    bool reply(ScmReply& r) {
        Frame f;
        if (!recv_frame(mine_, f)) return false;
        fuzz_check(f.type == kMsgScmReply && f.payload.size() == sizeof(r));
        std::memcpy(&r, f.payload.data(), sizeof(r));
        if (r.has_status)
            fuzz_check(r.status.current_state >= SERVICE_STOPPED && r.status.current_state <= SERVICE_PAUSED);
        return true;
    }
    ScmReply call(uint32_t type, const ScmRequest& rq, const std::vector<std::string>& strings = {}) {
        ScmRequest head = rq;
        head.nstrings = uint32_t(strings.size());
        ScmReply r{};
        fuzz_check(send(type, pack_with_strings(head, strings)) && reply(r));
        return r;
    }
    // The peer stops writing: the server must end the connection and release its handles.
    void end() {
        if (mine_ < 0) return;
        ::shutdown(mine_, SHUT_WR);
        Frame f;
        while (recv_frame(mine_, f)) {
        }
        server_.join();  // a server that never lets go hangs here: the run times out
        ::close(mine_);
        mine_ = -1;
    }

private:
    int mine_ = -1;
    std::thread server_;
};

const char* const kNames[] = {"fuzza", "fuzzb", "FuzzA", "fuzzc", "..", ".", "a b", "bad\\name", "bad/name", ""};

// The command lines a created service may have. fuzza and fuzzb are the test service program.
const char* const kImages[] = {
    "C:\\Windows\\System32\\fuzza.exe run",        "C:\\Windows\\System32\\fuzzb.exe nostop",
    "C:\\Windows\\System32\\fuzza.exe crash",      "\"C:\\Windows\\System32\\fuzzb.exe\" run",
    "C:\\Windows\\System32\\absent.exe",           "System32\\drivers\\absent.sys",
    "\\SystemRoot\\System32\\drivers\\absent.sys", "",
};

struct Rig {
    qortest::TempRoot root;
    DispatcherListener listener{root.path() + "/system/qorsys.sock"};

    Rig() {
        for (const char* name : {"fuzza", "fuzzb"})
            std::filesystem::create_symlink(TEST_SERVICE_PATH, root.system32() + "/" + name + ".exe");
        // A service that fails to connect is given up on soon; one that does not stop is killed soon.
        qor::win::reg::set_dword("HKLM\\SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout", 5000);
        qor::win::reg::set_dword("HKLM\\SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout", 1000);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the services' exits stay quick
        prove_a_service_runs();
    }
    void stop() {
        qor::scm::shutdown();
        listener.stop();
    }

    // Without this the rig could fail every start and still pass.
    void prove_a_service_runs() {
        Connection c;
        ScmReply m = c.call(kMsgScmOpenManager, {0, SC_MANAGER_ALL_ACCESS});
        ScmRequest create{m.handle, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL};
        ScmReply s = c.call(kMsgScmCreateService, create, {"fuzza", "", kImages[0]});
        fuzz_check(s.error == 0);
        fuzz_check(c.call(kMsgScmStartService, {s.handle}).error == 0);
        fuzz_check(wait_for_state(c, s.handle, SERVICE_RUNNING));
        c.end();
        clean_up();
    }

    static bool wait_for_state(Connection& c, uint32_t handle, uint32_t state) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            ScmReply q = c.call(kMsgScmQueryStatus, {handle});
            if (q.error == 0 && q.status.current_state == state) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Stops a service once it is running; a pending one is waited for. The "nostop" mode stops
    // on user control 130 only.
    static bool stop(Connection& c, uint32_t handle) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            ScmReply q = c.call(kMsgScmQueryStatus, {handle});
            if (q.error) return false;
            const uint32_t state = q.status.current_state;
            if (state == SERVICE_STOPPED) return true;
            if (state == SERVICE_RUNNING || state == SERVICE_PAUSED) {
                c.call(kMsgScmControlService, {handle, 0, 0, 0, 0, SERVICE_CONTROL_STOP});
                c.call(kMsgScmControlService, {handle, 0, 0, 0, 0, 130});
            }
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Stops and deletes every service the database holds, then checks nothing is left.
    void clean_up() {
        std::vector<qor::scm::ServiceConfig> all;
        fuzz_check(qor::scm::list_services(all) == 0);
        std::vector<uint32_t> pids;
        {
            Connection c;
            ScmReply m = c.call(kMsgScmOpenManager, {0, SC_MANAGER_ALL_ACCESS});
            for (const auto& config : all) {
                ScmReply s = c.call(kMsgScmOpenService, {m.handle, SERVICE_ALL_ACCESS}, {config.name});
                // One marked for delete goes by itself once its process has ended, as may happen now.
                qor::scm::ServiceConfig gone;
                if (s.error == ERROR_SERVICE_DOES_NOT_EXIST && qor::scm::read_service(config.name, gone) == s.error)
                    continue;
                fuzz_check(s.error == 0);
                ScmReply q = c.call(kMsgScmQueryStatus, {s.handle});
                fuzz_check(q.error == 0);
                if (q.status.process_id) pids.push_back(q.status.process_id);
                fuzz_check(stop(c, s.handle));
                q = c.call(kMsgScmQueryStatus, {s.handle});
                fuzz_check(q.status.current_state == SERVICE_STOPPED && q.status.process_id == 0);
                const uint32_t e = c.call(kMsgScmDeleteService, {s.handle}).error;
                fuzz_check(e == 0 || e == ERROR_SERVICE_MARKED_FOR_DELETE);
            }
        }  // the handles close with the connection: a stopped service marked for delete goes then
        all.clear();
        fuzz_check(qor::scm::list_services(all) == 0 && all.empty());
        Connection c;
        ScmReply m = c.call(kMsgScmOpenManager, {0, SC_MANAGER_ALL_ACCESS});
        for (const char* name : kNames)
            if (name[0]) fuzz_check(c.call(kMsgScmOpenService, {m.handle, SERVICE_QUERY_STATUS}, {name}).error != 0);
        // A service process lives on only until its reaper has seen it end.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (uint32_t pid : pids) {
            while (::kill(pid_t(pid), 0) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            fuzz_check(::kill(pid_t(pid), 0) != 0);
        }
    }
};

uint32_t pick_from(qortest::FuzzReader& in, std::initializer_list<uint32_t> values) {
    const uint8_t b = in.byte();
    if (b >= 240) return in.word();
    return values.begin()[b % values.size()];
}

std::string any_text(qortest::FuzzReader& in) {
    std::string s;
    for (uint8_t n = in.byte() % 20; n && in.n; --n) {
        const char c = char(in.byte());
        s += c ? c : 'x';
    }
    return s;
}

std::string name(qortest::FuzzReader& in) {
    const uint8_t b = in.byte();
    if (b < 200) return kNames[b % std::size(kNames)];
    if (b < 250) return any_text(in);
    return std::string(257, 'n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = qortest::fuzz_rig<Rig>();
    qortest::FuzzReader in{data, size};
    std::vector<uint32_t> handles;  // live handles, in the order they were given
    std::set<uint32_t> closed;
    int starts = 0;
    {
        Connection c;
        for (int i = 0; i < 12 && in.n; ++i) {
            const uint8_t op = in.byte();
            ScmRequest rq{};
            // Mostly a live handle, sometimes a closed or a made-up one.
            const uint8_t which = in.byte();
            if (!handles.empty() && which < 200)
                rq.handle = handles[which % handles.size()];
            else if (!closed.empty() && which < 230)
                rq.handle = *closed.begin();
            else
                rq.handle = which < 250 ? which : in.word();
            rq.access = pick_from(in, {SC_MANAGER_ALL_ACCESS, SERVICE_ALL_ACCESS, GENERIC_READ, GENERIC_EXECUTE,
                                       GENERIC_WRITE, MAXIMUM_ALLOWED, SERVICE_QUERY_STATUS, SERVICE_START,
                                       SERVICE_STOP, DELETE, SC_MANAGER_CONNECT, 0});
            std::vector<std::string> strings;
            uint32_t type = kMsgScmOpenManager + op % (kMsgScmCloseHandle - kMsgScmOpenManager + 1);
            switch (type) {
            case kMsgScmCreateService: {
                rq.service_type = pick_from(in, {SERVICE_WIN32_OWN_PROCESS, SERVICE_WIN32_SHARE_PROCESS,
                                                 SERVICE_KERNEL_DRIVER, SERVICE_FILE_SYSTEM_DRIVER, 0x110, 0, 0x30});
                rq.start_type = pick_from(in, {SERVICE_DEMAND_START, SERVICE_AUTO_START, SERVICE_DISABLED,
                                               SERVICE_BOOT_START, SERVICE_SYSTEM_START, 5});
                rq.error_control = pick_from(in, {SERVICE_ERROR_NORMAL, 0, 2, 3, 4});
                const uint8_t image = in.byte();
                strings = {name(in), image & 0x80 ? any_text(in) : "", kImages[image % std::size(kImages)]};
                if (image % 16 == 15) strings.pop_back();  // a string short
                break;
            }
            case kMsgScmOpenService: strings = {name(in)}; break;
            case kMsgScmStartService:
                // A start may run a process: a few per input keep the inputs quick.
                if (++starts > 3) type = kMsgScmQueryStatus;
                for (uint8_t n = in.byte() % 3; n; --n) strings.push_back(any_text(in));
                break;
            case kMsgScmControlService:
                rq.control = pick_from(in, {SERVICE_CONTROL_STOP, SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_PAUSE,
                                            SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_SHUTDOWN,
                                            SERVICE_CONTROL_PARAMCHANGE, 128, 130, 255, 256, 0});
                break;
            default: break;
            }
            const uint8_t shape = in.byte();
            if (shape >= 250) {
                // A message of another kind, or a request whose strings do not add up: dropped.
                rq.nstrings = uint32_t(strings.size());
                std::vector<uint8_t> payload = pack_with_strings(rq, strings);
                if (shape & 1) payload[offsetof(ScmRequest, nstrings)] ^= 1;
                c.send(shape & 1 ? type : kMsgMachineShow, payload);
                ScmReply r{};
                fuzz_check(!c.reply(r));
                break;
            }
            const bool live = std::find(handles.begin(), handles.end(), rq.handle) != handles.end();
            const ScmReply r = c.call(type, rq, strings);
            if (type != kMsgScmOpenManager && !live) fuzz_check(r.error == ERROR_INVALID_HANDLE);
            const bool gives = type == kMsgScmOpenManager || type == kMsgScmCreateService || type == kMsgScmOpenService;
            if (r.error == 0 && gives) {
                fuzz_check(r.handle != 0 && std::find(handles.begin(), handles.end(), r.handle) == handles.end());
                handles.push_back(r.handle);
            } else {
                fuzz_check(r.handle == 0);
            }
            if (type == kMsgScmCloseHandle && live) {
                fuzz_check(r.error == 0);
                handles.erase(std::find(handles.begin(), handles.end(), rq.handle));
                closed.insert(rq.handle);
            }
        }
    }
    rig.clean_up();
    return 0;
}
