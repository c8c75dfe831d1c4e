// Test helpers: a fresh system root per test, qorsys booted on it, programs run to completion.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winsvc.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "registry_store.h"

// Spawns programs, builds throwaway roots and keeps one qorsys daemon running around each test.
// The root comes first, because the registry settings and the daemon's files go under it; then the
// settings are written, and the daemon is started and found again through its pid file. Tests
// create services through the service control manager calls and read back what those services
// traced. Teardown stops the daemon before the root is removed.
extern char** environ;

namespace qortest {

struct RunResult {
    // Stays -1 when the pipe or the spawn fails; a program killed by signal 9 gives 128 + 9 = 137.
    int code = -1;
    std::string out;  // standard output and error together
};

// argv[0] must be a path, as posix_spawn does not search PATH. argv is held by value, so args can
// point straight into its strings.
inline RunResult run(std::vector<std::string> argv) {
    RunResult r;
    auto pipe = qor::base::make_pipe(O_CLOEXEC);
    if (!pipe.read) return r;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed first, or the read loop would never see end of file.
    // The loop ends when the last holder closes the pipe, so a process left running must not keep
    // the inherited output open.
    pipe.write.reset();
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe.read.get(), buf, sizeof(buf))) > 0) r.out.append(buf, size_t(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return r;
}

// A missing file reads as "", the same as an empty one.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Signal 0 delivers nothing and only tests the pid. The guard is needed because kill() takes 0 and
// negative pids as process groups.
inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Polls cond every few milliseconds until it holds or `ms` pass.
template <class F>
bool eventually(F cond, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // One last look, so a condition that came true during the final sleep counts and ms = 0 still
    // checks once.
    return cond();
}

// A fresh root with drive C:'s Windows folders; removed with everything in it.
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/qorsys-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
        ::mkdir((path_ + "/system").c_str(), 0755);
        ::mkdir((path_ + "/drive_c").c_str(), 0755);
        ::mkdir((path_ + "/drive_c/Windows").c_str(), 0755);
        ::mkdir((path_ + "/drive_c/Windows/System32").c_str(), 0755);
        ::mkdir((path_ + "/drive_c/Windows/System32/drivers").c_str(), 0755);
        qor::base::set_root(path_);
    }
    // Depth first, so a folder is empty by the time it is removed. Links are not followed: an
    // installed program loses its link, not the binary behind it.
    ~TempRoot() {
        ::nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A root with qorsys running on it (booted in SetUp, shut down in TearDown).
class Booted : public ::testing::Test {
protected:
    void SetUp() override {
        // Short waits so the failure cases take milliseconds, not the Windows defaults.
        qor::win::reg::set_dword("HKLM\\SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout", 3000);
        qor::win::reg::set_string("HKLM\\SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout",
                                  "2000");
        // Comes after the settings, so they are in the registry before the daemon starts.
        boot();
    }
    void TearDown() override {
        shut_down();
        if (HasFailure()) {
            // What qorsys and the services saw, for whoever reads the failure.
            std::cout << "--- qorsys.log\n" << read_file(root_.path() + "/system/qorsys.log");
            std::string cmd = "for f in " + root_.path() + "/*.trace; do echo \"--- $f\"; cat \"$f\"; done";
            if (std::system(cmd.c_str()) != 0) std::cout << "(no traces)\n";
        }
    }

    void boot() {
        auto r = run({QORSYS_PATH, "--root", root_.path(), "--detach"});
        ASSERT_EQ(r.code, 0) << r.out;
        // A missing or garbled pid file becomes 0 here, which process_alive() rejects.
        daemon_pid_ = std::atoi(read_file(root_.path() + "/system/qorsys.pid").c_str());
        ASSERT_TRUE(process_alive(daemon_pid_));
    }

    void shut_down() {
        // Lets a test shut down by itself: TearDown then finds 0 and does nothing, and boot() may
        // follow to restart on the same root.
        if (daemon_pid_ <= 0) return;
        auto r = run({QORSYS_PATH, "--root", root_.path(), "--shutdown"});
        EXPECT_EQ(r.code, 0) << r.out;
        if (process_alive(daemon_pid_)) ::kill(daemon_pid_, SIGKILL);
        daemon_pid_ = 0;
    }

    // Puts the test service program in System32 under <name>.exe.
    std::string install_program(const std::string& name) {
        std::string host = root_.path() + "/drive_c/Windows/System32/" + name + ".exe";
        // The test program takes its service name from the link's file name. A name can be
        // installed once per root, since symlink() fails on an existing path.
        EXPECT_EQ(::symlink(TEST_SERVICE_PATH, host.c_str()), 0);
        return "C:\\Windows\\System32\\" + name + ".exe";
    }

    // For "foo" and "nostop" the command line is C:\Windows\System32\foo.exe nostop. The caller
    // owns the returned handle and closes it.
    SC_HANDLE create(const std::string& name, const std::string& mode = "run",
                     DWORD start = SERVICE_DEMAND_START) {
        std::string cmd = install_program(name);
        if (!mode.empty()) cmd += " " + mode;
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(scm, nullptr) << GetLastError();
        SC_HANDLE s = CreateServiceA(scm, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                                     cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(s, nullptr) << GetLastError();
        CloseServiceHandle(scm);
        return s;
    }

    static DWORD state_of(SC_HANDLE s) {
        SERVICE_STATUS st;
        // The filler keeps a query that succeeds without setting the state from looking like a
        // real one. 0 means the query failed, as service states start at 1.
        std::memset(&st, 0xde, sizeof(st));
        return QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    }

    std::string trace(const std::string& name) { return read_file(root_.path() + "/" + name + ".trace"); }

    TempRoot root_;
    pid_t daemon_pid_ = 0;
};

}  // namespace qortest
