// A fresh root with qorsys booted on it and QORPXITrigMgrSvc.exe installed the way qor-setup does.
#pragma once

#include "qorbase/fd.h"
#include "qortest/raw_client.h"

#include <qorbase/root.h>
#include <windows.h>
#include <winsvc.h>

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Boots qorsys on a throwaway root, links the service program into it and drives that program
// through its own command line. A test goes through install, start and stop commands, while the
// service's state is read separately through the service control manager, so the two views check
// each other. State changes take time, so they are polled with a limit instead of being expected
// at once. The port helpers let a test tell a service that accepts connections from one that
// answers requests. The daemon is shut down before the root is deleted.
extern char** environ;

namespace qor::svc::test {

struct RunResult {
    int code = -1;
    std::string out;
    // Covers the spawn, the reading of all output and the wait for exit; stays 0 if the pipe could
    // not be made.
    std::chrono::milliseconds took{0};
};

// Runs a program to completion with the test's environment (QORPXI_ROOT included).
inline RunResult run(std::vector<std::string> argv) {
    // The code remains -1 unless the program was spawned and waited for, so a failed spawn cannot
    // pass for an exit with 0.
    RunResult r;
    auto started = std::chrono::steady_clock::now();
    auto pipe = qor::base::make_pipe(O_CLOEXEC);
    if (!pipe.read) return r;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // Without this the parent would hold the pipe open itself and the read loop would never end.
    // Output is drained before waitpid(), so a program that prints more than the pipe holds does
    // not block.
    pipe.write.reset();
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe.read.get(), buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        // An exit with 3 gives 3; death by SIGSEGV (11) gives 128 + 11 = 139.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pipe.read.reset();
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return r;
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked once more after the deadline, so a change during the last sleep is not missed.
    return cond();
}

// Holds for the whole period (polled), for "stays so" checks.
template <class F>
bool throughout(F cond, std::chrono::milliseconds period) {
    auto deadline = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!cond()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The end of the period is checked too; with a zero period this is the only check.
    return cond();
}

// A port nothing listens on right now.
inline std::uint16_t free_port() {
    // Binding to port 0 makes the kernel pick a free port, and getsockname() tells which. The
    // socket closes on return, so nothing reserves the number: use it soon.
    qor::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Weaker than answers(): a connection is enough, whatever the service would reply.
inline bool port_open(std::uint16_t port) { return bool(connect_loopback(port)); }

// True when a JSON-RPC call on the port gets a JSON-RPC answer.
inline bool answers(std::uint16_t port) {
    // A method that does not exist gets a fixed error reply, so the whole body can be compared,
    // the echoed id 11 included.
    std::string reply = round_trip(port, post(R"({"jsonrpc":"2.0","method":"NoSuchMethod","params":[],"id":11})"));
    return body_of(reply) == R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":11})";
}

class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/qorsvc-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        for (const char* dir : {"/system", "/drive_c", "/drive_c/Windows", "/drive_c/Windows/System32",
                                "/drive_c/Windows/System32/drivers", "/drive_c/Temp"})
            ::mkdir((path_ + dir).c_str(), 0755);
        qor::base::set_root(path_);
    }
    // Contents go before their folder, and links are removed without being followed, so the built
    // service program outlives the root.
    ~TempRoot() {
        ::nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc";

inline void set_dword(const char* name, DWORD value) {
    HKEY key = nullptr;
    // Opens the key or creates it, so values can be set before the service is installed. A fatal
    // failure returns from this helper only; the caller carries on.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void set_string(const char* name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value counts the terminating null: "ab" is stored as 3 bytes.
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// qorsys on a fresh root, and the service program (`program`) in System32 with its "Service"
// value, as qor-setup leaves a root.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunResult r = run({QORSYS_PATH, "--root", root_.path(), "--detach"});
        ASSERT_EQ(r.code, 0) << r.out;
        // Set before the program is installed, so TearDown still stops the daemon if that step
        // fails.
        booted_ = true;
        install_program(SERVICE_PROGRAM_PATH);
    }
    void TearDown() override {
        if (!booted_) return;
        RunResult r = run({QORSYS_PATH, "--root", root_.path(), "--shutdown"});
        EXPECT_EQ(r.code, 0) << r.out;
    }

    void install_program(const std::string& built) {
        // May be called again to swap in another build: the old link is dropped first because
        // symlink() fails on an existing path. On the first call there is nothing to unlink, so
        // that result is ignored.
        program_ = root_.path() + "/drive_c/Windows/System32/QORPXITrigMgrSvc.exe";
        ::unlink(program_.c_str());
        ASSERT_EQ(::symlink(built.c_str(), program_.c_str()), 0);
        set_string("Service", "C:\\Windows\\System32\\QORPXITrigMgrSvc.exe /run");
    }

    // The program run with these arguments; it must end promptly with 0 and print nothing.
    void command(std::vector<std::string> args) {
        // The program is started through its link in System32, so that path is its argv[0].
        args.insert(args.begin(), program_);
        RunResult r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "");
    }

    // Returns 0, which is no valid state, when the service is absent or cannot be queried. Handles
    // are opened anew on each call, so it can be polled across an install.
    DWORD state() {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(scm, "QORPXITrigMgrSvc", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status;
        std::memset(&status, 0xde, sizeof status);
        DWORD current = 0;
        if (service != nullptr && QueryServiceStatus(service, &status)) current = status.dwCurrentState;
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        return current;
    }

    // False covers both a service that could not be opened and a control that was refused.
    bool control(DWORD code) {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(scm, "QORPXITrigMgrSvc", SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        bool ok = service != nullptr && ControlService(service, code, &status);
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        return ok;
    }

    void install_and_start() {
        command({"/install"});
        // Installing must not start the service, so this is checked at once, while the start below
        // is polled for up to 10 seconds.
        ASSERT_EQ(state(), DWORD(SERVICE_STOPPED));
        command({"/start"});
        ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; }));
    }

    void stop_and_wait() {
        command({"/stop"});
        EXPECT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; }));
    }

    void hold_startup(bool on) {
        std::string flag = root_.path() + "/hold-startup";
        if (on) {
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the call returns.
            std::ofstream(flag).put('1');
        } else {
            ::unlink(flag.c_str());
        }
    }

    // Destroyed with the fixture, after TearDown has run, so the daemon is not left working on a
    // deleted root.
    TempRoot root_;
    bool booted_ = false;
    std::string program_;
};

}  // namespace qor::svc::test
