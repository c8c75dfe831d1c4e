// Kernel-driver services through qorsys and its kernel host: "sc start" loads the module, a stop
// unloads it, boot loads the system-start ones, and shutdown notifies the drivers that asked.
#include "qortest/qorsys_fixture.h"

namespace qortest {
namespace {

// Installing the module and creating the service are separate steps, so that a test can register a
// service whose file does not exist.
class DriverService : public Booted {
protected:
    // Installs the test driver as C:\Windows\System32\drivers\qortestdrv.sys.
    void install_driver() {
        std::string host = root_.path() + "/drive_c/Windows/System32/drivers/qortestdrv.sys";
        ASSERT_EQ(::symlink(TEST_DRIVER_PATH, host.c_str()), 0);
    }

    // The caller closes the returned handle, which stays valid after the manager handle is closed.
    SC_HANDLE create_driver(const std::string& name, const std::string& image, DWORD start) {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = CreateServiceA(scm, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, start,
                                     SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(s, nullptr) << GetLastError();
        CloseServiceHandle(scm);
        return s;
    }

    // Closes the handle at once, so the probe leaves nothing open on the device when a test later
    // stops the driver.
    bool device_opens() {
        HANDLE h = CreateFileA("\\\\.\\QorTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }
};

TEST_F(DriverService, StartLoadsAndStopUnloads) {
    install_driver();
    SC_HANDLE s = create_driver("qortest", "\\SystemRoot\\System32\\drivers\\qortestdrv.sys", SERVICE_DEMAND_START);
    EXPECT_FALSE(device_opens());
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    SERVICE_STATUS st;
    // The fill keeps a field that the query leaves unwritten from passing for a real value.
    std::memset(&st, 0xde, sizeof(st));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwServiceType, DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
    // An exact match: the driver service must not report other accepted controls, such as
    // shutdown.
    EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
    EXPECT_TRUE(device_opens());  // a device connection reached the kernel host through qorsys
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));

    std::memset(&st, 0xde, sizeof(st));
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_FALSE(device_opens());
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
    CloseServiceHandle(s);
}

// Creation succeeds without the file; the absence shows only at the start. Any error code will do,
// but the state must fall back to stopped.
TEST_F(DriverService, MissingModuleFailsToStart) {
    SC_HANDLE s = create_driver("absent", "System32\\drivers\\absent.sys", SERVICE_DEMAND_START);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(state_of(s), DWORD(SERVICE_STOPPED));
    CloseServiceHandle(s);
}

TEST_F(DriverService, SystemStartDriversLoadAtBootAndHearTheShutdown) {
    install_driver();
    CloseServiceHandle(create_driver("qortest", "System32\\drivers\\qortestdrv.sys", SERVICE_SYSTEM_START));
    // Nothing has started the driver yet. After this restart it can run only because its registry
    // entry outlived the shutdown and boot acted on the start type, as the test never calls
    // StartServiceA.
    shut_down();
    boot();
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceA(scm, "qortest", SERVICE_QUERY_STATUS);
    EXPECT_EQ(state_of(s), DWORD(SERVICE_RUNNING));
    EXPECT_TRUE(device_opens());
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    shut_down();
    // Read after shut_down returns. The driver was not loaded at the first shutdown, so the line
    // stems from the second.
    EXPECT_NE(read_file(root_.path() + "/system/debug.log").find("qortest: shutdown"), std::string::npos);
}

}  // namespace
}  // namespace qortest
