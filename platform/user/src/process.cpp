// Child processes: CreateProcessA, waiting on them, exit codes, TerminateProcess.
//
// Each child has a reaper thread that waits for it, so none is left a zombie whether or not its
// handle is kept. Signals go through a pidfd, so a reaped child's number reused by another
// process can never be signalled by mistake.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "process_cmdline.h"
#include "errno_table.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "sync_objects.h"

extern char** environ;

namespace qor::win {
namespace {

struct Child {
    pid_t pid = 0;
    qor::base::UniqueFd pidfd;
    std::shared_ptr<Completion> completion = std::make_shared<Completion>();
    std::atomic<bool> terminated{false};  // TerminateProcess asked for the end
    std::atomic<DWORD> terminate_code{0};
};

// The exit code a Windows parent would see for a child ended by a signal.
DWORD code_for_signal(int sig) {
    switch (sig) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;  // access violation
    case SIGILL: return 0xC000001Du;  // illegal instruction
    case SIGFPE: return 0xC0000094u;  // integer divide by zero
    case SIGABRT: return 3u;          // what abort() exits with on Windows
    case SIGINT: return 0xC000013Au;  // control-C exit
    default: return 1u;
    }
}

void reap(const std::shared_ptr<Child>& child) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    DWORD code;
    if (r < 0)
        code = 1u;  // someone else reaped it (SIGCHLD ignored): the status is lost
    else if (WIFEXITED(status))
        code = DWORD(WEXITSTATUS(status));
    else if (child->terminated.load())
        code = child->terminate_code.load();
    else
        code = code_for_signal(WTERMSIG(status));
    child->completion->finish(code);
}

class ProcessObject : public Object, public EventBacked {
public:
    explicit ProcessObject(std::shared_ptr<Child> c) : child(std::move(c)) {}
    DWORD wait(DWORD ms) override { return child->completion->done().wait(ms); }
    Event& signal() override { return child->completion->done(); }

    const std::shared_ptr<Child> child;
};

// The child's environment: the given ANSI block ("A=1\0B=2\0\0") or ours, with our root.
std::vector<std::string> child_environment(const char* block) {
    std::vector<std::string> env;
    if (block) {
        for (const char* p = block; *p; p += strlen(p) + 1) env.emplace_back(p);
    } else {
        for (char** p = environ; *p; ++p) env.emplace_back(*p);
    }
    if (auto root = qor::base::root()) {
        std::erase_if(env, [](const std::string& v) { return v.rfind("QORPXI_ROOT=", 0) == 0; });
        env.push_back("QORPXI_ROOT=" + *root);
    }
    return env;
}

std::optional<std::string> host_directory(const char* dir) {
    std::string host;
    if (qor::base::is_windows_path(dir)) {
        auto mapped = qor::base::windows_to_host(dir);
        if (!mapped) return std::nullopt;
        host = *mapped;
    } else {
        host = dir;
    }
    struct stat st;
    if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return host;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> v;
    for (auto& s : strings) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool send_kill(const Child& c) {
#ifdef SYS_pidfd_send_signal
    if (c.pidfd) return syscall(SYS_pidfd_send_signal, c.pidfd.get(), SIGKILL, nullptr, 0) == 0;
#endif
    return kill(c.pid, SIGKILL) == 0;
}

constexpr DWORD kUnsupportedFlags =
    CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | CREATE_UNICODE_ENVIRONMENT;

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace
}  // namespace qor::win

using qor::win::ProcessObject;

QORWIN_API BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                                      LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment,
                                      LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation) {
    using namespace qor::win;
    if (!lpStartupInfo || !lpProcessInformation || (!lpApplicationName && !lpCommandLine))
        return fail(ERROR_INVALID_PARAMETER);
    if (dwCreationFlags & kUnsupportedFlags) return fail(ERROR_NOT_SUPPORTED);
    try {
        std::vector<std::string> args = split_command_line(lpCommandLine ? lpCommandLine : lpApplicationName);
        std::string program = lpApplicationName ? std::string(lpApplicationName)
                              : args.empty()    ? std::string()
                                                : args[0];
        if (args.empty()) args.push_back(program);
        DWORD error = ERROR_SUCCESS;
        auto host = resolve_program(program, &error);
        if (!host) return fail(error);

        std::optional<std::string> cwd;
        if (lpCurrentDirectory) {
            cwd = host_directory(lpCurrentDirectory);
            if (!cwd) return fail(ERROR_DIRECTORY);
        }
        std::vector<std::string> env = child_environment(static_cast<const char*>(lpEnvironment));
        std::vector<char*> argv = pointers(args);
        std::vector<char*> envp = pointers(env);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Without a console of its own the child has nowhere to write: its output is discarded.
        bool discard = (dwCreationFlags & (CREATE_NO_WINDOW | DETACHED_PROCESS)) ||
                       (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES);
        if (discard) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        auto child = std::make_shared<Child>();
        int rc = posix_spawn(&child->pid, host->c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return fail(win32_from_errno(rc));

        child->pidfd.reset(open_pidfd(child->pid));
        try {
            std::thread([child] { reap(child); }).detach();
        } catch (...) {
            // Without a reaper the child could not be waited for: end it rather than lose it.
            send_kill(*child);
            reap(child);
            return fail(ERROR_NO_SYSTEM_RESOURCES);
        }
        HANDLE process = insert_handle(std::make_shared<ProcessObject>(child));
        HANDLE thread =
            process ? insert_handle(std::make_shared<ThreadObject>(child->completion, DWORD(child->pid))) : nullptr;
        if (!thread) {
            if (process) remove_handle(process);
            return fail(ERROR_NOT_ENOUGH_MEMORY);  // the child runs on, as with closed handles
        }
        lpProcessInformation->hProcess = process;
        lpProcessInformation->hThread = thread;
        lpProcessInformation->dwProcessId = DWORD(child->pid);
        lpProcessInformation->dwThreadId = DWORD(child->pid);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

QORWIN_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (!lpExitCode) return qor::win::fail(ERROR_INVALID_PARAMETER);
    if (hProcess == qor::win::current_process_pseudo()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto p = qor::win::lookup_handle_as<ProcessObject>(hProcess);
    if (!p) return FALSE;
    *lpExitCode = p->child->completion->exit_code();
    return TRUE;
}

QORWIN_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    if (hProcess == qor::win::current_process_pseudo()) _exit(int(uExitCode));
    auto p = qor::win::lookup_handle_as<ProcessObject>(hProcess);
    if (!p) return FALSE;
    auto& child = *p->child;
    if (child.completion->finished()) return qor::win::fail(ERROR_ACCESS_DENIED);
    child.terminate_code.store(uExitCode);
    child.terminated.store(true);
    if (!qor::win::send_kill(child)) {
        // Already gone (ESRCH): it ended on its own; its own exit code stands.
        if (errno != ESRCH) return qor::win::fail(ERROR_ACCESS_DENIED);
    }
    return TRUE;
}

QORWIN_API HANDLE WINAPI GetCurrentProcess(void) { return qor::win::current_process_pseudo(); }

QORWIN_API DWORD WINAPI GetCurrentProcessId(void) { return DWORD(qor::win::current_process_id()); }
