// A program the test starts and stops itself (a server, a browser): started with one of its output
// streams read until a line says it is ready, stopped at the end of the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qorbase/fd.h"

extern char** environ;

namespace qortest {

// A child process whose standard error (or output) is read until a line matches.
class Child {
public:
    Child(std::vector<std::string> argv, int fd_to_read, const std::regex& ready) {
        auto pipe = qor::base::make_pipe(O_CLOEXEC);
        if (!pipe.read) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), fd_to_read);
        std::vector<char*> args;
        for (auto& s : argv) args.push_back(s.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
        ::posix_spawn_file_actions_destroy(&actions);
        pipe.write.reset();
        std::string line;
        char ch;
        while (pid_ > 0 && ::read(pipe.read.get(), &ch, 1) == 1) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            std::smatch m;
            if (std::regex_search(line, m, ready)) {
                for (const auto& group : m) match_.push_back(group.str());
                break;
            }
            line.clear();
        }
        // Read on to the end: a closed pipe would make the child's next write kill it.
        drain_ = std::thread([fd = std::move(pipe.read)] {
            char buf[4096];
            while (::read(fd.get(), buf, sizeof buf) > 0) {
            }
        });
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) drain_.join();
    }
    std::string match(int i) const { return match_.size() > size_t(i) ? match_[size_t(i)] : ""; }

private:
    pid_t pid_ = 0;
    std::vector<std::string> match_;
    std::thread drain_;
};

}  // namespace qortest
