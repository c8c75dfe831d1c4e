// Programs run to completion from a test, with the test's environment (QORPXI_ROOT included).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

#include "qorbase/fd.h"

namespace qortest {

struct RunResult {
    int code = -1;    // exit code, 128 + signal when killed, -1 when it never ran
    std::string out;  // standard output and error together
    std::chrono::milliseconds took{0};
};

inline RunResult run(std::vector<std::string> argv) {
    RunResult r;
    const auto started = std::chrono::steady_clock::now();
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
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    pipe.write.reset();
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe.read.get(), buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pipe.read.reset();
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return r;
}

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace qortest
