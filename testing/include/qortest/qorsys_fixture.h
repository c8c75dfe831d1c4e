// A fresh system root per test with qorsys booted on it, and services made on it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <winsvc.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "qorbase/fd.h"
#include "qortest/eventually.h"
#include "qortest/process.h"
#include "qortest/temp_root.h"
#include "registry_store.h"

namespace qortest {

// A root with qorsys running on it (booted in SetUp, shut down in TearDown).
class Booted : public ::testing::Test {
protected:
    void SetUp() override {
        // Short waits so the failure cases take milliseconds, not the Windows defaults.
        qor::win::reg::set_dword("HKLM\\SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout", 3000);
        qor::win::reg::set_string("HKLM\\SYSTEM\\CurrentControlSet\\Control", "WaitToKillServiceTimeout", "2000");
        boot();
    }
    void TearDown() override {
        shut_down();
        if (HasFailure()) {
            // What qorsys and the services saw, for whoever reads the failure.
            std::cout << "--- qorsys.log\n" << read_file(root_.path() + "/system/qorsys.log");
            std::string cmd = "for f in " + root_.path() + "/*.trace; do echo \"--- $f\"; cat \"$f\"; done";
            if (std::system(cmd.c_str()) != 0) std::cout << "(no traces)\n";
        }
    }

    void boot() {
        auto r = run({QORSYS_PATH, "--root", root_.path(), "--detach"});
        ASSERT_EQ(r.code, 0) << r.out;
        daemon_pid_ = std::atoi(read_file(root_.path() + "/system/qorsys.pid").c_str());
        ASSERT_TRUE(process_alive(daemon_pid_));
    }

    void shut_down() {
        if (daemon_pid_ <= 0) return;
        auto r = run({QORSYS_PATH, "--root", root_.path(), "--shutdown"});
        EXPECT_EQ(r.code, 0) << r.out;
        if (process_alive(daemon_pid_)) ::kill(daemon_pid_, SIGKILL);
        daemon_pid_ = 0;
    }

    // Puts the test service program in System32 under <name>.exe.
    std::string install_program(const std::string& name) {
        std::string host = root_.path() + "/drive_c/Windows/System32/" + name + ".exe";
        EXPECT_EQ(::symlink(TEST_SERVICE_PATH, host.c_str()), 0);
        return "C:\\Windows\\System32\\" + name + ".exe";
    }

    SC_HANDLE create(const std::string& name, const std::string& mode = "run", DWORD start = SERVICE_DEMAND_START) {
        std::string cmd = install_program(name);
        if (!mode.empty()) cmd += " " + mode;
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(scm, nullptr) << GetLastError();
        SC_HANDLE s = CreateServiceA(scm, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                     SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(s, nullptr) << GetLastError();
        CloseServiceHandle(scm);
        return s;
    }

    static DWORD state_of(SC_HANDLE s) {
        SERVICE_STATUS st;
        std::memset(&st, 0xde, sizeof(st));
        return QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    }

    std::string trace(const std::string& name) { return read_file(root_.path() + "/" + name + ".trace"); }

    TempRoot root_;
    pid_t daemon_pid_ = 0;
};

}  // namespace qortest
