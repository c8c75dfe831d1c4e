// Runs a kernel host inside the test process: a fresh root, a listener on the root's socket that
// reads each connection's hello and hands it to Host::serve_client, and the test driver loaded.
#pragma once

#include <gtest/gtest.h>
#include <ntstatus.h>
#include <windows.h>
#include <winioctl.h>

#include <string>
#include <thread>
#include <vector>

#include "qortest/inproc_host.h"
#include "qortest/temp_root.h"
#include "qortest/testdrv_ioctl.h"

namespace qor::kernel::test {

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a device by its user-mode path; INVALID_HANDLE_VALUE on failure.
    static HANDLE open(const char* path, DWORD access = GENERIC_READ | GENERIC_WRITE);
    static TestStats stats(HANDLE h);
    // Waits (bounded) until pred holds for the driver's statistics.
    template <class Pred>
    static bool wait_stats(HANDLE h, Pred pred) {
        for (int i = 0; i < 2000; ++i) {
            if (pred(stats(h))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    std::string read_file(const std::string& path) const;
    // Files of the root (debug.log, the event log).
    qortest::TempRoot root_;

    // Hook for tests that need the environment set before the host starts.
    virtual void before_start() {}

private:
    InProcessHost host_;
};

}  // namespace qor::kernel::test
