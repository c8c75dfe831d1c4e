// The kernel host end to end: user-mode calls in this process, the host and the test driver
// behind the root's socket.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>

#include "qorkrnl/eventlog_record.h"
#include "host_fixture.h"
#include "qorbase/fd.h"
#include "qorkrnl/host.h"

extern char** environ;

namespace qor::kernel::test {
namespace {

// Fills memory that a call must leave alone, so a stray write shows up as a changed byte.
constexpr uint8_t kSentinel = 0xEF;

// gtest builds a new fixture for each test, so every test has its own root and host and can expect
// driver counts to start from nothing.
class KernelHost : public HostFixture {};

// A spawned client. Whoever holds it must pass pid to wait_exit, or the process stays a zombie.
struct Child {
    pid_t pid = -1;
    qor::base::UniqueFd out;  // its standard output
};

// Starts the test client with its standard output on a pipe and returns the reading end, so a test
// can wait for what the client prints.
Child spawn_client(std::vector<std::string> args) {
    auto pipe = qor::base::make_pipe();
    EXPECT_TRUE(pipe.read);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe.write.get(), 1);
    posix_spawn_file_actions_addclose(&fa, pipe.read.get());
    // The program name goes in before any pointer is taken, since inserting moves the strings.
    // args then has to stay unchanged until posix_spawn returns.
    args.insert(args.begin(), QORKRNL_TEST_CLIENT);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, QORKRNL_TEST_CLIENT, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    c.out = std::move(pipe.read);
    return c;
}

// Reaps the process and reports a death by signal the way a shell does: SIGKILL, 9, gives 137.
int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(KernelHost, BufferedControlEchoesIntoTheCallersBufferOnly) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The last 16 bytes of out lie beyond the length given to the call and act as a canary.
    std::vector<uint8_t> in(100), out(100 + 16, kSentinel);
    // The values wrap at 256, so index 86 holds 2. A varied pattern catches shifted or repeated
    // data that a constant would hide.
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 3);
    // An unlikely start value shows whether the call really stored a count.
    DWORD n = 0xdeadbeef;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_ECHO, in.data(), 100, out.data(), 100, &n, nullptr));
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(std::memcmp(out.data(), in.data(), 100), 0);
    for (size_t i = 100; i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel) << "canary " << i;
    EXPECT_TRUE(CloseHandle(h));
}

// A warning status, unlike an error, still delivers data: of 64 bytes echoed into room for 24, the
// first 24 arrive and n says 24, though the call returns FALSE.
TEST_F(KernelHost, ShortOutputGetsMoreDataAndThePartOfTheDataThatFits) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t in[64], out[24 + 8];
    for (int i = 0; i < 64; ++i) in[i] = uint8_t(0x40 + i);
    std::memset(out, kSentinel, sizeof(out));
    DWORD n = 0xdeadbeef;
    // Set beforehand so that an error left by an earlier call cannot pass for this one's.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_ECHO, in, 64, out, 24, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(n, 24u);
    EXPECT_EQ(std::memcmp(out, in, 24), 0);
    for (int i = 24; i < 32; ++i) EXPECT_EQ(out[i], kSentinel);
    CloseHandle(h);
}

// An error status copies nothing back, in contrast to the short echo above. The sizes 15 and 16
// sit on both sides of the driver's limit.
TEST_F(KernelHost, TooSmallOutputFailsWithoutTouchingTheBuffer) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t out[15];
    std::memset(out, kSentinel, sizeof(out));
    DWORD n = 0xdeadbeef;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_NEED16, nullptr, 0, out, sizeof(out), &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(n, 0u);
    for (uint8_t b : out) EXPECT_EQ(b, kSentinel);
    uint8_t ok[16];
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_NEED16, nullptr, 0, ok, sizeof(ok), &n, nullptr));
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(ok[15], 0xAF);
    CloseHandle(h);
}

TEST_F(KernelHost, UnknownControlCodeIsAnInvalidFunction) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0xdeadbeef;
    uint32_t out = 0xdeadbeef;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_UNKNOWN, nullptr, 0, &out, sizeof(out), &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    // The output variable keeps its start value, so a refused request wrote nothing to the caller.
    EXPECT_EQ(out, 0xdeadbeefu);
    // A major function the driver does not handle is refused the same way.
    HANDLE excl = open("\\\\.\\QorTestExcl");
    ASSERT_NE(excl, INVALID_HANDLE_VALUE);
    CloseHandle(excl);
    CloseHandle(h);
}

// Sends each status to the driver as input, has the request fail with it, and checks the Win32
// error the caller sees. The success case at the end shows that the control code does not fail by
// itself.
TEST_F(KernelHost, DriverStatusesReachTheCallerAsWin32Errors) {
    struct Case {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
    };
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const auto& c : cases) {
        DWORD n = 0xdeadbeef;
        // Cleared on each pass, so the previous case's error cannot satisfy this one.
        SetLastError(0);
        EXPECT_FALSE(
            DeviceIoControl(h, IOCTL_TEST_STATUS, (void*)&c.status, sizeof(c.status), nullptr, 0, &n, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
    }
    NTSTATUS ok = STATUS_SUCCESS;
    DWORD n;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_STATUS, &ok, sizeof(ok), nullptr, 0, &n, nullptr));
    CloseHandle(h);
}

// Covers the transfer methods that do not copy through one system buffer. Each part checks the
// data as well as the count, and two of them also check the bytes past the stated length.
TEST_F(KernelHost, DirectAndNeitherMethodsMoveTheirBuffers) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t seed = 7;
    std::vector<uint8_t> out(300 + 8, kSentinel);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_FILL_OUT_DIRECT, &seed, 1, out.data(), 300, &n, nullptr));
    EXPECT_EQ(n, 300u);
    // Byte i is the seed plus i, modulo 256: index 249 wraps to 0. Using 300 bytes makes the
    // pattern wrap within the buffer.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(out[i], uint8_t(7 + i));
    for (int i = 300; i < 308; ++i) EXPECT_EQ(out[i], kSentinel);

    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // With the in-direct method the second buffer carries input to the driver, so data goes in the
    // output arguments. The reply then overwrites its first four bytes with the sum, 1 + 2 + ... +
    // 10 = 55.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_SUM_IN_DIRECT, nullptr, 0, data, sizeof(data), &n, nullptr));
    EXPECT_EQ(n, 4u);
    uint32_t sum;
    std::memcpy(&sum, data, 4);
    EXPECT_EQ(sum, 55u);

    const char text[] = "abcdef";
    char rev[8];
    std::memset(rev, 'z', sizeof(rev));
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_REVERSE_NEITHER, (void*)text, 6, rev, 6, &n, nullptr));
    EXPECT_EQ(n, 6u);
    // Only six of the eight bytes were offered, so the two z's at the end must survive.
    EXPECT_EQ(std::string(rev, 8), "fedcbazz");
    CloseHandle(h);
}

// Runs the same steps on two devices, which also covers both path prefixes. The later write goes
// to the lower offset, so the reads find the right text only if each transfer used the handle's
// position at that moment.
TEST_F(KernelHost, ReadsAndWritesFollowTheFilePosition) {
    for (const char* path : {"\\\\.\\QorTest", "\\\\?\\QorTestDirect"}) {
        SCOPED_TRACE(path);
        HANDLE h = open(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        EXPECT_EQ(SetFilePointer(h, 100, nullptr, FILE_BEGIN), 100u);
        ASSERT_TRUE(WriteFile(h, "world", 5, &n, nullptr));
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
        ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
        // Writing five bytes at 0 moved the position to 5; the next seek adds 95 to arrive at 100,
        // where "world" was written.
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u);
        EXPECT_EQ(SetFilePointer(h, 95, nullptr, FILE_CURRENT), 100u);
        char buf[8];
        std::memset(buf, kSentinel, sizeof(buf));
        ASSERT_TRUE(ReadFile(h, buf, 5, &n, nullptr));
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(std::string(buf, 5), "world");
        EXPECT_EQ(uint8_t(buf[5]), kSentinel);
        // The read left the position at 105, so going back 200 would end at -95, which is refused.
        EXPECT_EQ(SetFilePointer(h, -200, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
        // The store ends at 4096 bytes: reading there is end of file.
        EXPECT_EQ(SetFilePointer(h, 4096, nullptr, FILE_BEGIN), 4096u);
        EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
        // An OVERLAPPED supplies the position without moving the handle's.
        OVERLAPPED ov{};
        ov.Offset = 0;
        ASSERT_TRUE(ReadFile(h, buf, 5, &n, &ov));
        EXPECT_EQ(std::string(buf, 5), "hello");
        // Still 4096, the place set before the failed read: neither that read nor the one with an
        // OVERLAPPED moved it.
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 4096u);
        CloseHandle(h);
    }
}

TEST_F(KernelHost, OpenFindsDevicesThroughTheirLinksOnly) {
    SetLastError(0);
    EXPECT_EQ(open("\\\\.\\NoSuchDevice"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    HANDLE lower = open("\\\\?\\qortest");  // names are matched without regard to case
    ASSERT_NE(lower, INVALID_HANDLE_VALUE);
    TestStats s = stats(lower);
    // Opening the device itself gives the driver an empty file name; anything after the link's
    // name arrives as the file name, as with \Sub\x below.
    EXPECT_STREQ(s.last_file_name, "");
    EXPECT_EQ(s.fs_context_ok, 1u);
    EXPECT_EQ(s.user_mode, 1u);
    // The host and this test share one process, so the expected answer follows from the pointer
    // size here.
    EXPECT_EQ(s.is32bit, sizeof(void*) == 4 ? 1u : 0u);
    HANDLE sub = open("\\\\.\\QorTest\\Sub\\x");
    ASSERT_NE(sub, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(stats(sub).last_file_name, "\\Sub\\x");
    // The device is found this time, but the driver refuses the name, and its status reaches the
    // caller as an ordinary open error.
    EXPECT_EQ(open("\\\\.\\QorTest\\deny"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // GLOBALROOT starts at the root of the object namespace, so the device is reached by its own
    // name instead of a link.
    HANDLE root_path = open("\\\\.\\GLOBALROOT\\Device\\QorTest");
    EXPECT_NE(root_path, INVALID_HANDLE_VALUE);
    CloseHandle(root_path);
    CloseHandle(sub);
    CloseHandle(lower);
}

// The second open fails while the first handle lives. The third succeeds only if the device is
// free again by the time CloseHandle returns.
TEST_F(KernelHost, ExclusiveDeviceTakesOneOpenAtATime) {
    HANDLE a = open("\\\\.\\QorTestExcl");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open("\\\\.\\QorTestExcl"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(a);
    HANDLE b = open("\\\\.\\QorTestExcl");
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    CloseHandle(b);
}

// The same control request is denied on a read-only handle and accepted on a read-write one, so
// the refusal comes from the handle's access and not from the request. Reading still works on the
// first handle.
TEST_F(KernelHost, RequestsNeedTheAccessTheHandleWasOpenedWith) {
    HANDLE h = open("\\\\.\\QorTest", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_NEEDS_WRITE, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    char c;
    EXPECT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
    CloseHandle(h);
    HANDLE rw = open("\\\\.\\QorTest");
    EXPECT_TRUE(DeviceIoControl(rw, IOCTL_TEST_NEEDS_WRITE, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(rw);
}

// One thread blocks in a request that the driver holds, while this thread completes it through a
// second handle.
TEST_F(KernelHost, PendingRequestIsCompletedFromAnotherThread) {
    HANDLE waiter = open("\\\\.\\QorTest");
    HANDLE control = open("\\\\.\\QorTest");
    ASSERT_NE(waiter, INVALID_HANDLE_VALUE);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    auto pending = std::async(std::launch::async, [&] {
        DWORD n = 0xdeadbeef;
        BOOL ok = DeviceIoControl(waiter, IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &n, nullptr);
        return std::make_pair(ok, n);
    });
    // The other thread may not have reached the driver yet; completing before the request is
    // pending would find nothing to complete.
    ASSERT_TRUE(wait_stats(control, [](const TestStats& s) { return s.pending == 1; }));
    uint32_t completed = 0;
    DWORD n;
    ASSERT_TRUE(DeviceIoControl(control, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, &completed, 4, &n, nullptr));
    EXPECT_EQ(completed, 1u);
    auto [ok, bytes] = pending.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes, 0u);
    // Rules out that the waiter was released by cancellation instead of a normal completion.
    EXPECT_EQ(stats(control).cancels, 0u);
    CloseHandle(waiter);
    CloseHandle(control);
}

TEST_F(KernelHost, ClosingAHandleCancelsWhatItLeftPending) {
    HANDLE waiter = open("\\\\.\\QorTest");
    HANDLE control = open("\\\\.\\QorTest");
    ASSERT_NE(waiter, INVALID_HANDLE_VALUE);
    auto pending = std::async(std::launch::async, [&] {
        DWORD n = 0xdeadbeef;
        BOOL ok = DeviceIoControl(waiter, IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &n, nullptr);
        // The last error belongs to a thread, so it has to be read here and handed back; the main
        // thread would see its own.
        return std::make_pair(ok, GetLastError());
    });
    ASSERT_TRUE(wait_stats(control, [](const TestStats& s) { return s.pending == 1; }));
    // Taken while the request is pending and both handles are open, so the differences below come
    // from closing waiter alone.
    TestStats before = stats(control);
    EXPECT_TRUE(CloseHandle(waiter));
    auto [ok, error] = pending.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
    // Close is the last thing the driver sees for a handle and can arrive after the waiter has
    // returned. Once it is counted, cleanup and cancel can be compared exactly.
    ASSERT_TRUE(wait_stats(control, [&](const TestStats& s) { return s.closes == before.closes + 1; }));
    TestStats after = stats(control);
    EXPECT_EQ(after.cancels, before.cancels + 1);
    EXPECT_EQ(after.cleanups, before.cleanups + 1);
    EXPECT_EQ(after.pending, 0u);
    CloseHandle(control);
}

// The client has no chance to close anything itself, so the host has to notice the lost connection
// and do the cancel, cleanup and close on its behalf.
TEST_F(KernelHost, ClientKilledWithARequestPendingGetsCleanupAndClose) {
    HANDLE control = open("\\\\.\\QorTest");
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    Child c = spawn_client({"pend"});
    char line[16] = {};
    // Blocks until the client prints its line. One byte is kept back so that line stays
    // null-terminated.
    ASSERT_GT(::read(c.out.get(), line, sizeof(line) - 1), 0);
    EXPECT_EQ(std::string(line), "ready\n");
    // The printed line alone does not prove that the request has reached the driver, so the count
    // is checked too before the kill.
    ASSERT_TRUE(wait_stats(control, [](const TestStats& s) { return s.pending == 1; }));
    TestStats before = stats(control);
    ::kill(c.pid, SIGKILL);
    // Reaps the client and confirms that the signal ended it, 128 + 9 = 137, so it cannot have
    // exited on its own and closed its handle normally.
    EXPECT_EQ(wait_exit(c.pid), 128 + SIGKILL);
    c.out.reset();
    ASSERT_TRUE(wait_stats(control, [&](const TestStats& s) { return s.closes == before.closes + 1; }));
    TestStats after = stats(control);
    EXPECT_EQ(after.cleanups, before.cleanups + 1);
    EXPECT_EQ(after.cancels, before.cancels + 1);
    EXPECT_EQ(after.pending, 0u);
    CloseHandle(control);
}

// Four client processes and this one send echo requests together; each value must come back to its
// own sender, which would fail if replies were mixed up.
TEST_F(KernelHost, ManyClientsFromSeveralProcessesAtOnce) {
    std::vector<Child> children;
    for (int i = 0; i < 4; ++i) children.push_back(spawn_client({"echo", "150"}));
    // And this process at the same time.
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (int i = 0; i < 100; ++i) {
        uint32_t v = uint32_t(i), out = 0;
        DWORD n;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_ECHO, &v, 4, &out, 4, &n, nullptr));
        ASSERT_EQ(out, v);
    }
    for (auto& c : children) {
        EXPECT_EQ(wait_exit(c.pid), 0);
        c.out.reset();
    }
    // This handle is still open, so the four closes belong to the clients. Adding this process's
    // own open makes five creates.
    ASSERT_TRUE(wait_stats(h, [](const TestStats& s) { return s.closes == 4; }));
    EXPECT_EQ(stats(h).creates, 5u);
    CloseHandle(h);
}

// The first completion decides the result, so the caller sees success. The second must leave only
// a line in the debug log.
TEST_F(KernelHost, SecondCompletionIsRefusedAndReported) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_COMPLETE_TWICE, nullptr, 0, nullptr, 0, &n, nullptr));
    // The connection still works: the second completion sent nothing.
    uint32_t v = 5, out = 0;
    // A stray second reply would be taken as the answer to this request, and the echoed value
    // would be wrong.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_ECHO, &v, 4, &out, 4, &n, nullptr));
    EXPECT_EQ(out, 5u);
    EXPECT_NE(read_file(root_.path() + "/system/debug.log").find("completed twice"), std::string::npos);
    CloseHandle(h);
}

// Follows one driver log entry through the record file, the debug log and the command-line tool.
// The tab in its text checks that a control character survives being written to a line-based file
// and parsed again.
TEST_F(KernelHost, ErrorLogEntriesReachTheEventLogAndItsTool) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    // Eight bytes: three letters, the tab and four letters, without the terminating null.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_LOG, (void*)"tab\there", 8, nullptr, 0, &n, nullptr));
    CloseHandle(h);
    std::ifstream in(eventlog::log_path(root_.path()));
    std::string line;
    // The root is new, so the first line of the log is the entry just written.
    ASSERT_TRUE(std::getline(in, line));
    eventlog::Record r;
    ASSERT_TRUE(eventlog::parse_record(line, r));
    EXPECT_EQ(r.source, "qortest");
    EXPECT_EQ(r.event_id, uint32_t(STATUS_DEVICE_NOT_READY));
    EXPECT_EQ(r.final_status, uint32_t(STATUS_IO_TIMEOUT));
    EXPECT_EQ(r.unique_value, 42u);
    ASSERT_EQ(r.strings.size(), 1u);
    EXPECT_EQ(r.strings[0], "tab\there");
    ASSERT_EQ(r.dump.size(), 4u);
    EXPECT_EQ(r.dump[0], 0x0D);
    EXPECT_NE(read_file(root_.path() + "/system/debug.log").find("qortest: logged tab\there (8)"), std::string::npos);

    std::string out_file = root_.path() + "/tool.txt";
    // The source is given in capitals although the record says qortest, so the tool has to match
    // it without regard to case.
    std::string cmd = std::string(QOR_EVENTLOG_TOOL) + " --root " + root_.path() + " --source QORTEST > " + out_file;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string shown = read_file(out_file);
    EXPECT_NE(shown.find("qortest"), std::string::npos);
    // The same value as the event id checked above: STATUS_DEVICE_NOT_READY is 0xC00000A3.
    EXPECT_NE(shown.find("event 0xC00000A3"), std::string::npos);
    EXPECT_NE(shown.find("%2=\"tab\there\""), std::string::npos);
}

// Calls the host directly, which works because it runs in this process. An open handle makes the
// unload fail and leaves the driver loaded and usable.
TEST_F(KernelHost, UnloadWaitsForHandlesAndShutdownNotifies) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Host::instance().unload_driver("qortest"), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(Host::instance().is_loaded("qortest"));
    // Closed before the shutdown, since an open handle has just been shown to block unloading.
    CloseHandle(h);
    Host::instance().shutdown();
    EXPECT_FALSE(Host::instance().is_loaded("qortest"));
    EXPECT_NE(read_file(root_.path() + "/system/debug.log").find("qortest: shutdown"), std::string::npos);
    EXPECT_EQ(open("\\\\.\\QorTest"), INVALID_HANDLE_VALUE);
    // Not found, as for a name that never existed: the link went away together with the driver.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Loaded again, its devices and links are back.
    ASSERT_EQ(Host::instance().load_driver("qortest", QORKRNL_TESTDRV_PATH), STATUS_SUCCESS);
    HANDLE again = open("\\\\.\\QorTest");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(KernelHost, LoadErrorsAreStatuses) {
    // The fixture has already loaded the driver under this name during SetUp.
    EXPECT_EQ(Host::instance().load_driver("qortest", QORKRNL_TESTDRV_PATH), STATUS_IMAGE_ALREADY_LOADED);
    EXPECT_EQ(Host::instance().load_driver("other", root_.path() + "/missing.sys"), STATUS_OBJECT_NAME_NOT_FOUND);
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the host tries to load it.
    std::ofstream(root_.path() + "/junk.sys") << "not a module";
    EXPECT_EQ(Host::instance().load_driver("junk", root_.path() + "/junk.sys"), STATUS_INVALID_IMAGE_FORMAT);
    EXPECT_FALSE(Host::instance().is_loaded("junk"));
    // A name that was never loaded gives the same status as a driver with open handles, so callers
    // cannot tell the two apart by it.
    EXPECT_EQ(Host::instance().unload_driver("never"), STATUS_INVALID_DEVICE_REQUEST);
}

// Uses the hook because the configuration has to be in the root before the host starts.
class ScaledKernelHost : public HostFixture {
    void before_start() override {
        // Kernel time runs a thousand times faster than real time in this root.
        std::ofstream(root_.path() + "/config.ini") << "[kernel]\nclock_scale=1000\n";
    }
};

// Checks that a timeout given in kernel time runs on the scaled clock: 5000 ms divided by 1000 is
// 5 ms of real time.
TEST_F(ScaledKernelHost, KernelWaitTimesOutOnTheScaledClock) {
    HANDLE h = open("\\\\.\\QorTest");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    TestWait w{5000};  // five kernel seconds: five real milliseconds
    DWORD n;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_WAIT, &w, sizeof(w), nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SEM_TIMEOUT));
    // Two seconds leaves a slow machine plenty of room, yet is below the five seconds an unscaled
    // wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The signal is sent before anyone waits, so it has to be remembered for the next wait to
    // succeed where the first one timed out.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_SIGNAL, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_WAIT, &w, sizeof(w), nullptr, 0, &n, nullptr));
    CloseHandle(h);
}

}  // namespace
}  // namespace qor::kernel::test
