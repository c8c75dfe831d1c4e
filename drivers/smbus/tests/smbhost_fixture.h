// A fresh root made by qor-setup for one machine, with qorsys booted on it: smbhost64 is loaded at
// boot as the setup registered it. The machine is read (as `qor-machine show --json` gives it) and
// broken (fault injection) over its Machine connection, as scripts do.
#pragma once

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <optional>

#include "live.h"
#include "qormachine/machine.h"
#include "qorpxi/smbhost_ioctl.h"
#include "qorsys/protocol.h"
#include "qortest/qorsys_fixture.h"

namespace qortest {

using nlohmann::json;

constexpr const char* kSmbhostDevice = "\\\\.\\klnsmbusW0";

// A shipped machine file as JSON, to be changed by a test.
inline json shipped_machine(const std::string& name) {
    auto path = qor::machine::machine_file(name);
    EXPECT_TRUE(path) << name;
    return path ? json::parse(read_file(*path)) : json();
}

class SmbhostBooted : public Booted {
protected:
    // The machine of the root: a shipped machine by name, or (when machine_json_ is set) that JSON.
    std::string machine_name_ = "kqv20";
    std::optional<json> machine_json_;
    bool open_device_ = true;
    // Runs on the new root before qorsys boots on it (the driver reads its settings at load).
    std::function<void()> before_boot_;

    void SetUp() override {
        std::string machine = machine_name_;
        if (machine_json_) {
            machine = root_.path() + "/test-machine.json";
            std::ofstream(machine) << machine_json_->dump();
        }
        auto r = run({QOR_SETUP_PATH, "--root", root_.path(), "--machine", machine, "--step", "config", "--step",
                      "folders", "--step", "registry", "--step", "machine", "--step", "driver-smbus-host"});
        ASSERT_EQ(r.code, 0) << r.out;
        if (before_boot_) before_boot_();
        Booted::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(machine_.open(root_.path(), &error)) << error;
        if (open_device_) {
            dev_ = open_device();
            ASSERT_NE(dev_, INVALID_HANDLE_VALUE) << GetLastError();
        }
    }
    void TearDown() override {
        if (dev_ != INVALID_HANDLE_VALUE) CloseHandle(dev_);
        Booted::TearDown();
    }

    // The smbhost64 service's status as the service control manager reports it.
    static SERVICE_STATUS service_status() {
        SERVICE_STATUS st;
        std::memset(&st, 0xde, sizeof(st));
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = scm ? OpenServiceA(scm, "smbhost64", SERVICE_ALL_ACCESS) : nullptr;
        EXPECT_NE(s, nullptr) << GetLastError();
        if (s) {
            EXPECT_TRUE(QueryServiceStatus(s, &st));
            CloseServiceHandle(s);
        }
        if (scm) CloseServiceHandle(scm);
        return st;
    }

    static HANDLE open_device() {
        return CreateFileA(kSmbhostDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    // The running machine as one JSON object.
    json state() {
        qor::machine::live::Result r;
        EXPECT_TRUE(machine_.call(qor::sys::kMsgMachineShowJson, 0, 0, 0, {}, r));
        EXPECT_EQ(r.error, 0u) << r.data;
        return r.error ? json() : json::parse(r.data);
    }
    uint64_t transactions() { return state()["smbus"]["transactions"].get<uint64_t>(); }
    uint32_t host_status() { return state()["smbus"]["host_status"].get<uint32_t>(); }
    json last_record() { return state()["smbus"]["log"].back(); }

    // Arms a fault of the machine's SMBus (address 7-bit; none: every device).
    void inject(const std::string& kind, std::optional<uint8_t> address, unsigned count, unsigned block_count = 0) {
        qor::machine::live::Result r;
        ASSERT_TRUE(machine_.call(qor::sys::kMsgMachineFaultInject, address ? *address : qor::sys::kMachineAnyAddress,
                                  count, block_count, {kind}, r));
        ASSERT_EQ(r.error, 0u) << r.data;
    }
    void clear_faults() {
        qor::machine::live::Result r;
        ASSERT_TRUE(machine_.call(qor::sys::kMsgMachineFaultClear, 0, 0, 0, {}, r));
    }
    void port_write(uint16_t port, unsigned width, uint32_t value) {
        qor::machine::live::Result r;
        ASSERT_TRUE(machine_.call(qor::sys::kMsgMachinePortWrite, port, width, value, {}, r));
        ASSERT_EQ(r.error, 0u) << r.data;
    }

    // One device control with in and out in one buffer of `size` bytes; the Win32 error (0 on
    // success) and the bytes returned.
    struct Reply {
        DWORD error = 0;
        DWORD returned = 0;
    };
    Reply control(DWORD code, void* buffer, DWORD in_len, DWORD out_len, HANDLE h = INVALID_HANDLE_VALUE) {
        Reply r;
        r.returned = 0xdeadbeef;
        BOOL ok = DeviceIoControl(h == INVALID_HANDLE_VALUE ? dev_ : h, code, buffer, in_len, buffer, out_len,
                                  &r.returned, nullptr);
        r.error = ok ? 0 : GetLastError();
        return r;
    }
    template <class T>
    Reply control(DWORD code, T& block) {
        return control(code, &block, sizeof(T), sizeof(T));
    }

    // A transfer request; data filled with a canary past what the protocol uses.
    static SMBHOST_REQUEST request(uint32_t protocol, uint32_t address, uint32_t command,
                                   std::vector<uint8_t> data = {}, uint32_t count = 0, uint32_t pec = 0) {
        SMBHOST_REQUEST r;
        std::memset(&r, 0xC5, sizeof(r));
        r.protocol = protocol;
        r.address = address;
        r.command = command;
        r.pec = pec;
        r.count = count;
        std::copy(data.begin(), data.end(), r.data);
        return r;
    }

    qor::machine::live::Connection machine_;
    HANDLE dev_ = INVALID_HANDLE_VALUE;
};

}  // namespace qortest
