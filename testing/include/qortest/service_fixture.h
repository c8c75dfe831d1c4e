// A fresh root with qorsys booted on it and QORPXITrigMgrSvc.exe installed the way qor-setup does.
#pragma once

#include "qorbase/fd.h"
#include "qortest/raw_client.h"

#include <windows.h>
#include <winsvc.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qortest/eventually.h"
#include "qortest/process.h"
#include "qortest/temp_root.h"

namespace qor::svc::test {

using qortest::eventually;
using qortest::run;
using qortest::RunResult;
using qortest::TempRoot;
using qortest::throughout;

// The temporary descriptor closes at the end of the expression, so the probe leaves no connection
// open. The listener still sees one connection that ends without sending a byte.
inline bool port_open(std::uint16_t port) { return bool(connect_loopback(port)); }

// True when a JSON-RPC call on the port gets a JSON-RPC answer.
inline bool answers(std::uint16_t port) {
    // round_trip returns once the peer closes, or after read_to_end's ten seconds, so a server
    // that keeps the connection open makes this call slow. The body is compared as text: key
    // order, spacing and the echoed id 11 must all match. A failed connect yields text without an
    // empty line, so body_of gives "" and the result is false.
    std::string reply = round_trip(port, post(R"({"jsonrpc":"2.0","method":"NoSuchMethod","params":[],"id":11})"));
    return body_of(reply) == R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":11})";
}

inline constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc";

// RegCreateKeyExA opens the key when it exists and creates it otherwise, so a value can be set
// before the service is installed. A failed ASSERT returns from this function only; the calling
// test carries on.
inline void set_dword(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void set_string(const char* name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The stored length counts the terminating null, as REG_SZ data should: "abc" is written as 4
    // bytes.
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// qorsys on a fresh root, and the service program (`program`) in System32 with its "Service"
// value, as qor-setup leaves a root.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunResult r = run({QORSYS_PATH, "--root", root_.path(), "--detach"});
        ASSERT_EQ(r.code, 0) << r.out;
        // Set before install_program, so that a failure there still gets qorsys shut down in
        // TearDown.
        booted_ = true;
        install_program(SERVICE_PROGRAM_PATH);
    }
    void TearDown() override {
        if (!booted_) return;
        RunResult r = run({QORSYS_PATH, "--root", root_.path(), "--shutdown"});
        EXPECT_EQ(r.code, 0) << r.out;
    }

    // Can be called again in a test to swap in another build: the old link is removed first
    // because symlink fails when the name exists. A missing link is normal the first time, so the
    // unlink result is ignored.
    void install_program(const std::string& built) {
        program_ = root_.path() + "/drive_c/Windows/System32/QORPXITrigMgrSvc.exe";
        ::unlink(program_.c_str());
        ASSERT_EQ(::symlink(built.c_str(), program_.c_str()), 0);
        set_string("Service", "C:\\Windows\\System32\\QORPXITrigMgrSvc.exe /run");
    }

    // The program run with these arguments; it must end promptly with 0 and print nothing.
    void command(std::vector<std::string> args) {
        args.insert(args.begin(), program_);
        RunResult r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "");
    }

    // Gives 0 when the service is not registered or the query fails; no real service state has
    // that value, so it can't be mistaken for one.
    DWORD state() {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(scm, "QORPXITrigMgrSvc", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status;
        // Filled with a pattern so that a query which succeeds without writing the status shows up
        // as 0xdededede instead of a plausible state.
        std::memset(&status, 0xde, sizeof status);
        DWORD current = 0;
        if (service != nullptr && QueryServiceStatus(service, &status)) current = status.dwCurrentState;
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        return current;
    }

    bool control(DWORD code) {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(scm, "QORPXITrigMgrSvc", SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        bool ok = service != nullptr && ControlService(service, code, &status);
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        return ok;
    }

    // The stopped state must hold as soon as /install returns, whereas running is polled for,
    // since /start may return while the service is still starting.
    void install_and_start() {
        command({"/install"});
        ASSERT_EQ(state(), DWORD(SERVICE_STOPPED));
        command({"/start"});
        ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; }));
    }

    void stop_and_wait() {
        command({"/stop"});
        EXPECT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; }));
    }

    // The flag is the file's presence in the root. The temporary stream closes within its
    // statement, so the file is complete on return; removing one that isn't there does no harm.
    void hold_startup(bool on) {
        std::string flag = root_.path() + "/hold-startup";
        if (on) {
            std::ofstream(flag).put('1');
        } else {
            ::unlink(flag.c_str());
        }
    }

    // Constructing it sets this process's root before SetUp runs. It is destroyed after TearDown,
    // so qorsys is shut down while its folders still exist.
    TempRoot root_{TempRoot::Folders::windows_and_temp};
    bool booted_ = false;
    std::string program_;
};

}  // namespace qor::svc::test
