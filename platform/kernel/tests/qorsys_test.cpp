// Device I/O through a real qorsys: the test driver installed as a kernel-driver service of a
// fresh root, started through the service control manager, used from this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>
#include <winsvc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <future>
#include <string>

#include "qorbase/root.h"
#include "testdrv_ioctl.h"

namespace {

class ThroughQorsys : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qorkrnl-sys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        qor::base::set_root(root_);
        std::filesystem::create_directories(root_ + "/drive_c/Windows/System32/drivers");
        std::filesystem::copy_file(QORKRNL_TESTDRV_PATH, root_ + "/drive_c/Windows/System32/drivers/qortestdrv.sys");
        ASSERT_EQ(std::system((std::string(QORSYS_PATH) + " --root " + root_ + " --detach").c_str()), 0);
        scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr);
        svc_ = CreateServiceA(scm_, "qortest", "qortest", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              "C:\\Windows\\System32\\drivers\\qortestdrv.sys", nullptr, nullptr, nullptr,
                              nullptr, nullptr);
        ASSERT_NE(svc_, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceA(svc_, 0, nullptr)) << GetLastError();
    }
    void TearDown() override {
        if (svc_) CloseServiceHandle(svc_);
        if (scm_) CloseServiceHandle(scm_);
        std::system((std::string(QORSYS_PATH) + " --root " + root_ + " --shutdown").c_str());
        std::filesystem::remove_all(root_);
    }
    std::string root_;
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

}  // namespace
