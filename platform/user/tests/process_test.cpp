// Child processes and named mutexes across processes, with the helper child program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "named_mutex.h"
#include "sync_test_util.h"

namespace {

using qor::test::ms_since;
using Clock = std::chrono::steady_clock;

// Path of the helper program, set by the build through QOR_SYNC_CHILD. It goes unquoted at the
// front of the command lines below, so a blank in it would split it into several arguments.
const std::string kChild = QOR_SYNC_CHILD;

// gtest builds a new fixture object for each test, so each gets its own TempRoot and marker files
// such as "ready" in one test can't be mistaken for those of another.
class Process : public ::testing::Test {
protected:
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};

    // Starts a command line; the handles are closed by the test.
    bool start(const std::string& line, PROCESS_INFORMATION* pi, DWORD flags = CREATE_NO_WINDOW,
               const char* cwd = nullptr, void* env = nullptr) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        // CreateProcessA takes a writable command line, so the constant string is copied into a
        // local buffer first.
        std::string buf = line;
        // The 0xcc fill lets tests see which fields were written: a success must replace
        // dwProcessId, and a failed start must leave hProcess as it was.
        memset(pi, 0xcc, sizeof *pi);
        return CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, flags, env, cwd, &si, pi) != FALSE;
    }

    // Runs a command line to completion and returns its exit code (0xdeadbeef when it failed).
    DWORD run(const std::string& line, const char* cwd = nullptr, void* env = nullptr) {
        // The result stays 0xdeadbeef when the start fails, the child runs past 10 seconds or its
        // code can't be read. The helper's codes expected here are small numbers, so a failure
        // can't pass for one of them.
        PROCESS_INFORMATION pi;
        if (!start(line, &pi, CREATE_NO_WINDOW, cwd, env)) return 0xdeadbeef;
        DWORD code = 0xdeadbeef;
        if (WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    }

    std::string file(const char* name) { return root.path() + "/" + name; }

    // Waits for the child to create `path` (it does so once it holds its mutex).
    static bool appeared(const std::string& path) {
        // Polls every 2 ms and gives up after 10 seconds, so a child that dies early makes the
        // caller's ASSERT fail and doesn't hang the test.
        auto t0 = Clock::now();
        struct stat st;
        while (stat(path.c_str(), &st) != 0) {
            if (ms_since(t0) > 10000) return false;
            Sleep(2);
        }
        return true;
    }
};

TEST_F(Process, ExitCodesReachTheParent) {
    // 0 and 255 are the ends of the range that a POSIX exit status can carry in its eight bits.
    for (DWORD code : {0u, 1u, 42u, 255u}) {
        SCOPED_TRACE(code);
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(start(kChild + " exit " + std::to_string(code), &pi));
        EXPECT_NE(pi.hProcess, nullptr);
        EXPECT_NE(pi.hThread, nullptr);
        EXPECT_NE(pi.dwProcessId, 0xccccccccu);
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        // A zero timeout is enough: once the process handle is signalled, the thread handle must
        // be signalled too, with the same exit code.
        EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
        DWORD got = 0xdeadbeef, thread_code = 0xdeadbeef;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &got));
        EXPECT_TRUE(GetExitCodeThread(pi.hThread, &thread_code));
        EXPECT_EQ(got, code);
        EXPECT_EQ(thread_code, code);
        EXPECT_TRUE(CloseHandle(pi.hThread));
        EXPECT_TRUE(CloseHandle(pi.hProcess));
    }
}

TEST_F(Process, StillActiveUntilTerminated) {
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start(kChild + " sleep 20000", &pi));
    DWORD code = 0xdeadbeef;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    // While the child runs, the query itself succeeds and yields STILL_ACTIVE (259), so a caller
    // needs the wait below to tell a running process from one that ended with that code.
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
    // 77 is the code handed to TerminateProcess and must come back as the exit code. The wait in
    // between is needed because termination need not be complete when the call returns.
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 77));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 77u);
    SetLastError(0xdeadbeef);
    // A process that has already ended can't be terminated again. The preset last error shows that
    // ERROR_ACCESS_DENIED comes from this call.
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(Process, ChildrenAreReapedEvenWithoutAWait) {
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start(kChild + " sleep 20", &pi));
    DWORD pid = pi.dwProcessId;
    // Both handles are closed right after the start, so nothing in this test waits for the child
    // or asks for its code; the reaping has to happen without help from the caller.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // A child that has ended but was not reaped keeps its /proc entry, so the entry's
    // disappearance proves the reaping. This relies on dwProcessId being the host's process id.
    std::string proc = "/proc/" + std::to_string(pid);
    auto t0 = Clock::now();
    struct stat st;
    while (stat(proc.c_str(), &st) == 0 && ms_since(t0) < 10000) Sleep(5);
    // The loop also ends on its time limit, so a last stat decides which of the two happened.
    EXPECT_NE(stat(proc.c_str(), &st), 0) << "child " << pid << " left as a zombie";
}

TEST_F(Process, MissingProgramsFailWithFileNotFound) {
    std::filesystem::create_directories(root.path() + "/drive_c/Windows/System32");
    // Four ways to name a program: an absolute host path, a drive path with an argument, a bare
    // command name and a quoted path with a blank. All must report the same error.
    for (const char* line : {"/nonexistent/qor-program", "C:\\Windows\\System32\\nope.exe arg",
                             "nope-command stop DirectIO", "\"C:\\Program Files\\nope.exe\""}) {
        SCOPED_TRACE(line);
        PROCESS_INFORMATION pi;
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(start(line, &pi));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        // A failed start must not touch the caller's structure, so the handle still holds the
        // eight 0xcc bytes written by start().
        EXPECT_EQ(pi.hProcess, reinterpret_cast<HANDLE>(uintptr_t(0xccccccccccccccccull)));
    }
}

TEST_F(Process, BadParametersAreRefused) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // The table below keeps pointers into this string, so it must stay alive and unchanged until
    // the loop is done.
    std::string line = kChild + " exit 0";
    struct Case {
        const char* what;
        LPSTARTUPINFOA si;
        LPPROCESS_INFORMATION pi;
        LPSTR line;
        DWORD flags;
        const char* cwd;
        DWORD error;
    };
    // Each row spoils one argument of a call that is otherwise complete, so the error can be
    // traced to that argument. The suspended flag is a valid request that isn't supported, hence
    // its different code.
    const Case cases[] = {
        {"no startup info", nullptr, &pi, line.data(), 0, nullptr, ERROR_INVALID_PARAMETER},
        {"no process information", &si, nullptr, line.data(), 0, nullptr, ERROR_INVALID_PARAMETER},
        {"no command", &si, &pi, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"suspended", &si, &pi, line.data(), CREATE_SUSPENDED, nullptr, ERROR_NOT_SUPPORTED},
        {"missing directory", &si, &pi, line.data(), 0, "C:\\NoSuchDir", ERROR_DIRECTORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(CreateProcessA(nullptr, c.line, nullptr, nullptr, FALSE, c.flags, nullptr, c.cwd, c.si, c.pi));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(Process, BareCommandNamesRunFromSystem32) {
    std::string sys = root.path() + "/drive_c/Windows/System32";
    std::filesystem::create_directories(sys);
    // A link puts the helper into System32 under a Windows name without copying it; the commands
    // below then have to be resolved through the root.
    ASSERT_EQ(symlink(kChild.c_str(), (sys + "/qorchild.exe").c_str()), 0);
    // Each call asks for a different exit code, so a match shows that this very command ran. The
    // first and last forms have ".exe" added, and the last also needs the path matched without
    // regard to case.
    EXPECT_EQ(run("qorchild exit 5"), 5u);
    EXPECT_EQ(run("qorchild.exe exit 6"), 6u);
    EXPECT_EQ(run("C:\\Windows\\System32\\qorchild.exe exit 7"), 7u);
    EXPECT_EQ(run("c:\\windows\\system32\\QORCHILD exit 8"), 8u);
}

TEST_F(Process, QuotedArgumentsArriveIntact) {
    std::string out = file("args.bin");
    // Without the C++ escapes the arguments read: plain "two words" "" a\\b \"q\" "x""y".
    // Backslashes with no quote after them both stay, \" gives a literal quote, and a doubled
    // quote inside quotes gives one.
    EXPECT_EQ(run(kChild + " args " + out + " plain \"two words\" \"\" a\\\\b \\\"q\\\" \"x\"\"y\""), 0u);
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Each argument is expected with a NUL after it, so the empty one shows up as the second of
    // two NULs in a row. Adding the NULs as single characters keeps them; inside a plain literal
    // they would end the string.
    std::string expected =
        std::string("plain") + '\0' + "two words" + '\0' + '\0' + "a\\\\b" + '\0' + "\"q\"" + '\0' + "x\"y" + '\0';
    EXPECT_EQ(ss.str(), expected);
}

TEST_F(Process, ChildSeesTheRootAndItsDirectory) {
    EXPECT_EQ(run(kChild + " root " + root.path()), 0u);
    // A given environment block still carries the root.
    char env[] = "A=1\0B=2\0";
    // The block holds "A=1" and "B=2", each with its NUL, and the literal's implicit NUL is the
    // empty string that ends it. It doesn't name the root, yet the child must still find it.
    EXPECT_EQ(run(kChild + " root " + root.path(), nullptr, env), 0u);
    std::filesystem::create_directories(root.path() + "/drive_c/Temp");
    std::string out = file("cwd.txt");
    EXPECT_EQ(run(kChild + " cwd " + out, "C:\\Temp"), 0u);
    std::ifstream in(out);
    std::string cwd;
    std::getline(in, cwd);
    // Both sides are made canonical because the same directory can be spelled in different ways,
    // for instance through a symbolic link.
    EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(root.path() + "/drive_c/Temp"));
}

// ---- Named mutexes shared between processes

TEST_F(Process, KilledHolderLeavesTheMutexAbandoned) {
    std::string ready = file("ready");
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start(kChild + " hold Global\\sync-killed " + ready, &pi));
    ASSERT_TRUE(appeared(ready));
    SetLastError(0xdeadbeef);
    // Opening an existing mutex counts as success; only the last error tells it from a new one.
    // This handle is taken while the holder lives, so the object is still there after the kill.
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\sync-killed");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    // WAIT_ABANDONED also grants ownership, so it counts as a successful wait and needs its own
    // release.
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // ours now, recursively
    // Two releases for two successful waits, the abandoned one and the recursive one. With only
    // one, the mutex would still be owned.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // The dead holder's registration does not keep the object alive.
    EXPECT_FALSE(qor::test::shm_exists(qor::win::shm_name_for("sync-killed")));
}

TEST_F(Process, HolderThatExitsLeavesTheMutexAbandoned) {
    // Created without an owner under Local\, taken by the child without a prefix and later opened
    // as Global\: all three spellings must reach one object.
    HANDLE m = CreateMutexA(nullptr, FALSE, "Local\\sync-exited");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(run(kChild + " exit-holding sync-exited"), 0u);
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    // Another process now finds it free.
    EXPECT_EQ(run(kChild + " wait Global\\sync-exited 0"), 0u);
    CloseHandle(m);
}

TEST_F(Process, FiniteWaitOnAMutexHeldElsewhereTimesOut) {
    std::string ready = file("ready");
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start(kChild + " hold-ms Global\\sync-busy " + ready + " 400", &pi));
    ASSERT_TRUE(appeared(ready));
    // Unlike CreateMutexA, OpenMutexA never creates, so a handle proves that the child's object
    // was found.
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\sync-busy");
    ASSERT_NE(m, nullptr);
    auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);
    double took = ms_since(t0);
    // The holder keeps the mutex for 400 ms, so a 100 ms wait has to expire first. The lower bound
    // allows 1 ms for rounding, the upper one a full second for a busy machine.
    EXPECT_GE(took, 99.0);
    EXPECT_LT(took, 1100.0);
    // Released normally by the holder: not abandoned.
    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0xdeadbeef;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(m);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(Process, TwoProcessesSeeOneNamedObject) {
    // Owned from creation, so the child's 50 ms wait reports 1 until the release below and 0 after
    // it.
    HANDLE m = CreateMutexA(nullptr, TRUE, "Global\\sync-one");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(run(kChild + " exists Local\\sync-one"), 0u);
    EXPECT_EQ(run(kChild + " exists sync-one"), 0u);
    EXPECT_EQ(run(kChild + " exists Global\\sync-other"), 1u);
    EXPECT_EQ(run(kChild + " wait sync-one 50"), 1u);  // we hold it
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(run(kChild + " wait sync-one 50"), 0u);
    CloseHandle(m);
    EXPECT_FALSE(qor::test::shm_exists(qor::win::shm_name_for("sync-one")));
    // Looking up a name that doesn't exist must not leave a shared memory object behind.
    EXPECT_FALSE(qor::test::shm_exists(qor::win::shm_name_for("sync-other")));
}

TEST_F(Process, NamedEventSetInAnotherProcessWakesUs) {
    // Auto reset and initially unset. It is created before the child starts, so the child's set
    // reaches an event that we already have open.
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, "Global\\sync-wake");
    ASSERT_NE(ev, nullptr);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start(kChild + " set-event Local\\sync-wake", &pi));
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // auto reset
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0xdeadbeef;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(ev);
}

}  // namespace
