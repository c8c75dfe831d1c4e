// Device I/O through a real qorsys: the test driver installed as a kernel-driver service of a
// fresh root, started through the service control manager, used from this process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

extern char** environ;

#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qortest/testdrv_ioctl.h"
#include "qortest/temp_root.h"

namespace {

class ThroughQorsys : public ::testing::Test {
protected:
    void SetUp() override { start(""); }
    // Starts qorsys through the shell, after `shell_prefix` (limits it is to run under).
    void start(const std::string& shell_prefix) {
        std::filesystem::copy_file(QORKRNL_TESTDRV_PATH,
                                   root_.path() + "/drive_c/Windows/System32/drivers/qortestdrv.sys");
        ASSERT_EQ(std::system((shell_prefix + QORSYS_PATH + " --root " + root_.path() + " --detach").c_str()), 0);
        scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr);
        svc_ =
            CreateServiceA(scm_, "qortest", "qortest", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, "C:\\Windows\\System32\\drivers\\qortestdrv.sys", nullptr, nullptr,
                           nullptr, nullptr, nullptr);
        ASSERT_NE(svc_, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceA(svc_, 0, nullptr)) << GetLastError();
    }
    void TearDown() override {
        if (svc_) CloseServiceHandle(svc_);
        if (scm_) CloseServiceHandle(scm_);
        std::system((std::string(QORSYS_PATH) + " --root " + root_.path() + " --shutdown").c_str());
    }
    qortest::TempRoot root_;
    SC_HANDLE scm_ = nullptr;
    SC_HANDLE svc_ = nullptr;
};

TEST_F(ThroughQorsys, ControlsPendingRequestsAndStopAfterClose) {
    HANDLE h = CreateFileA("\\\\.\\QorTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char in[16] = "through qorsys!", out[20];
    std::memset(out, 0xEF, sizeof(out));
    DWORD n = 0xdeadbeef;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_ECHO, in, 16, out, 16, &n, nullptr));
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(std::memcmp(in, out, 16), 0);
    EXPECT_EQ(uint8_t(out[16]), 0xEF);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_UNKNOWN, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));

    HANDLE waiter = CreateFileA("\\\\.\\QorTest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(waiter, INVALID_HANDLE_VALUE);
    auto pending = std::async(std::launch::async, [&] {
        DWORD got;
        BOOL ok = DeviceIoControl(waiter, IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &got, nullptr);
        return std::make_pair(ok, GetLastError());
    });
    TestStats s{};
    for (int i = 0; i < 2000 && s.pending != 1; ++i) {
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_STATS, nullptr, 0, &s, sizeof(s), &n, nullptr));
        if (s.pending != 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(s.pending, 1u);
    EXPECT_TRUE(CloseHandle(waiter));
    auto [ok, error] = pending.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));

    // A driver with open handles does not stop; once they are closed it does.
    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(svc_, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(CreateFileA("\\\\.\\QorTest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// A process killed while it holds a named mutex and has a request running in a driver: the next
// waiter gets WAIT_ABANDONED only after that request has finished, as on Windows, where a mutex is
// abandoned once its owner's threads have left the kernel.
TEST_F(ThroughQorsys, AbandonedMutexPassesOnOnlyAfterTheDeadOwnersRequestsFinish) {
    const char* name = "Global\\qorkrnl-abandon-test";
    auto out = qor::base::make_pipe(O_CLOEXEC);
    ASSERT_TRUE(out.read);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    std::string client = QORKRNL_TEST_CLIENT, mode = "hold", object = name;
    char* argv[] = {client.data(), mode.data(), object.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    out.write.reset();
    char ready[6] = {};
    ASSERT_EQ(::read(out.read.get(), ready, 5), 5);
    out.read.reset();
    ASSERT_STREQ(ready, "ready");
    // Opened while its owner lives: a mutex whose users all died is gone.
    HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    ASSERT_NE(m, nullptr);
    // The child is now on its way into the driver; give it the moment to get there, then kill it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    std::atomic<DWORD> got{WAIT_FAILED};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        got = WaitForSingleObject(m, INFINITE);
        returned = true;
    });
    bool held_off = true;
    for (int i = 0; i < 30 && held_off; ++i) {
        held_off = !returned;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held_off) << "the mutex passed on while the dead owner's request was still running";
    HANDLE h = CreateFileA("\\\\.\\QorTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_SIGNAL, nullptr, 0, nullptr, 0, &n, nullptr));
    waiter.join();
    EXPECT_EQ(got.load(), DWORD(WAIT_ABANDONED));
    ReleaseMutex(m);
    CloseHandle(m);
    CloseHandle(h);
}

HANDLE open_test_device() {
    return CreateFileA("\\\\.\\QorTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool echoes(HANDLE h) {
    char in[8] = "handle", out[8] = {};
    DWORD n = 0;
    return DeviceIoControl(h, IOCTL_TEST_ECHO, in, sizeof in, out, sizeof out, &n, nullptr) && n == sizeof in &&
           std::memcmp(in, out, sizeof in) == 0;
}

// Opens up to `count` handles of the device; stops at the first failure and gives its error.
std::vector<HANDLE> open_handles(size_t count, DWORD* error) {
    std::vector<HANDLE> handles;
    handles.reserve(count);
    while (handles.size() < count) {
        HANDLE h = open_test_device();
        if (h == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            break;
        }
        handles.push_back(h);
    }
    return handles;
}

// Another process opens the device and uses it: exit status 0 when it could.
int other_process_echoes() {
    int status = std::system((std::string(QORKRNL_TEST_CLIENT) + " echo 1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Handles are cheap: one process holds ten thousand at once, each one served.
TEST_F(ThroughQorsys, TenThousandHandlesInOneProcess) {
    DWORD error = 0;
    std::vector<HANDLE> handles = open_handles(10000, &error);
    EXPECT_EQ(handles.size(), 10000u) << "open failed with " << error;
    ASSERT_FALSE(handles.empty());
    EXPECT_TRUE(echoes(handles.back()));
    EXPECT_TRUE(echoes(handles.front()));
    EXPECT_EQ(other_process_echoes(), 0);
    for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

// A process whose own descriptors run out is told so, as Windows tells one out of handles.
TEST_F(ThroughQorsys, AProcessOutOfDescriptorsGetsTooManyOpenFiles) {
    int status = std::system(("ulimit -n 64 && " + std::string(QORKRNL_TEST_CLIENT) + " many").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// qorsys with few descriptors to spend: the process that holds too many handles is told so, as
// Windows tells it, and qorsys goes on serving everyone else.
class ThroughQorsysWithFewDescriptors : public ThroughQorsys {
protected:
    void SetUp() override { start("ulimit -n 512 && "); }
};

TEST_F(ThroughQorsysWithFewDescriptors, OnlyTheProcessAtItsLimitIsRefused) {
    DWORD error = 0;
    std::vector<HANDLE> handles = open_handles(512, &error);
    EXPECT_LT(handles.size(), 512u);
    EXPECT_GT(handles.size(), 100u);
    EXPECT_TRUE(error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NO_SYSTEM_RESOURCES) << error;
    EXPECT_EQ(other_process_echoes(), 0);
    ASSERT_FALSE(handles.empty());
    EXPECT_TRUE(echoes(handles.front()));
    EXPECT_TRUE(echoes(handles.back()));
    for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
    // What it closed is its own again.
    HANDLE again = open_test_device();
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

}  // namespace
