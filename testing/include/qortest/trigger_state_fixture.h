// A fresh root with qorsys booted and the trigger state driver registered as a boot-start
// kernel-driver service and started.
#pragma once

#include "qortest/qorsys_fixture.h"

namespace qortest {

constexpr const char* kDevice = "\\\\.\\QORTMDRVSYS";

class TriggerStateBooted : public Booted {
protected:
    void SetUp() override {
        Booted::SetUp();
        // An ASSERT that fails in Booted::SetUp returns only from that function, so without this
        // check the driver would be set up on a system that never booted.
        if (HasFatalFailure()) return;
        std::string host = root_.path() + "/drive_c/Windows/System32/drivers/QORTMDRVSYS.sys";
        ASSERT_EQ(::symlink(TRIGGER_STATE_DRIVER, host.c_str()), 0);
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr);
        service_ = CreateServiceA(scm, "QORTMDRVSYS", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                  SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, "System32\\drivers\\QORTMDRVSYS.sys",
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
        CloseServiceHandle(scm);
        ASSERT_NE(service_, nullptr) << GetLastError();
        ASSERT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
        dev_ = open_device();
        ASSERT_NE(dev_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    // Also runs after a SetUp that stopped halfway, so each handle is checked first. Both are
    // closed before Booted::TearDown, the device ahead of its service.
    void TearDown() override {
        if (dev_ != INVALID_HANDLE_VALUE) CloseHandle(dev_);
        if (service_) CloseServiceHandle(service_);
        Booted::TearDown();
    }

    static HANDLE open_device() {
        return CreateFileA(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }

    SC_HANDLE service_ = nullptr;
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, not null, so that value marks "not
    // open" here, while service_ uses null.
    HANDLE dev_ = INVALID_HANDLE_VALUE;
};

}  // namespace qortest
