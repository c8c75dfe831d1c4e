// The instrument driver's test rig: qorpxi.sys in an in-process kernel host over a test machine,
// bound by hardware ID and started by the Plug and Play manager, used through real handles from
// this process and from client processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qorkrnl/eventlog_record.h"
#include "qortest/eventually.h"
#include "qortest/inproc_host.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/instrument.h"
#include "qormachine/machine.h"
#include "qorpxi/qorpxi_ioctl.h"

extern char** environ;

namespace qorpxi_test {

using qor::machine::Machine;
namespace pnp = qor::kernel::pnp;
namespace eventlog = qor::kernel::eventlog;
using qortest::eventually;

inline constexpr uint8_t kSentinel = 0xEF;
inline constexpr DWORD kErrorBadCommand = 22;  // STATUS_INVALID_DEVICE_STATE

// Two root ports; below them an instrument with a 4096-byte registers window (interrupt at
// descriptor 6) and one without (interrupt at descriptor 4).
inline std::string machine_json(const std::string& first_extra, const std::string& second_extra) {
    return R"({"name": "qorpxitest", "pci": [
  {"dev": "00.0", "id": "8086:2578", "class": "060000"},
  {"dev": "01.0", "id": "8086:2579", "class": "060400", "caps": [{"id": "pcie", "type": "root_port"}], "children": []},
  {"dev": "02.0", "id": "8086:2579", "class": "060400", "caps": [{"id": "pcie", "type": "root_port"}], "children": []}],
 "instruments": [
  {"at": "01:00.0", "model": "QPX-4120", "device": "0x4120", "slot": 3, "bar0": {"base": "0xd0000000", "size": 4096},
   "bar2": {"base": "0xd0010000", "size": 4096}, "bar4": {"base": "0xd0020000", "size": 4096}, "irq": 16)" +
           first_extra + R"(},
  {"at": "02:00.0", "model": "QPX-2110", "device": "0x2110", "slot": 4, "bar0": {"base": "0xd0100000", "size": 4096},
   "bar2": {"base": "0xd0110000", "size": 4096}, "irq": 17, "latched": true)" +
           second_extra + R"(}]})";
}
inline const std::string kFirstMailbox = R"(, "mailbox": {"offset": 0, "length": 264})";
inline const std::string kSecondMailbox = R"(, "mailbox": {"offset": 256, "length": 520})";

inline std::string path(const char* format, int bus) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, bus);
    return buf;
}

// Runs a client process to its end; its standard output.
inline std::string run_client(std::vector<std::string> args) {
    args.insert(args.begin(), QORPXI_CLIENT);
    auto pipe = qor::base::make_pipe();
    if (!pipe.read) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    pipe.write.reset();
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = ::read(pipe.read.get(), buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
    pipe.read.reset();
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return out;
}

// A client that holds its mapping until it is killed.
struct HoldingClient {
    pid_t pid = -1;
    qor::base::UniqueFd in_fd, out_fd;
    std::string first_line;

    bool start(const std::string& channel) {
        auto in = qor::base::make_pipe(), out = qor::base::make_pipe();
        if (!in.read || !out.read) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
        posix_spawn_file_actions_addclose(&actions, in.write.get());
        posix_spawn_file_actions_addclose(&actions, out.read.get());
        std::string prog = QORPXI_CLIENT, cmd = "map", ch = channel, mode = "hold";
        char* argv[] = {prog.data(), cmd.data(), ch.data(), mode.data(), nullptr};
        int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        in.read.reset();
        out.write.reset();
        in_fd = std::move(in.write);
        out_fd = std::move(out.read);
        if (rc != 0) return false;
        char c;
        while (::read(out_fd.get(), &c, 1) == 1 && c != '\n') first_line += c;
        return first_line.rfind("mapped ", 0) == 0;
    }
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        in_fd.reset();
        out_fd.reset();
    }
    ~HoldingClient() { kill(); }
};

class Qorpxi : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    // Boots the machine with the driver bound to the maker's instruments.
    // `before_start` runs on the loaded machine before the Plug and Play manager enumerates it.
    void boot(const std::string& json, const std::function<void(Machine&)>& before_start = nullptr) {
        std::string err;
        machine_ = Machine::load_json(json, &err);
        ASSERT_TRUE(machine_) << err;
        if (before_start) before_start(*machine_);
        qor::kernel::set_hardware(machine_.get());
        char tmpl[] = "/tmp/qorpxi-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        qor::base::set_root(root_);
        // The worker's 5-second waits bound how long a removal takes. The environment reaches
        // every copy of the clock (the kernel host's and the client processes').
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        std::filesystem::create_directory(root_ + "/system");
        ASSERT_TRUE(host_.start(QORPXI_DRIVER_PATH, "qorpxi"));
        pnp::set_resolver([](const std::string& id) {
            pnp::Binding b;
            if (id.rfind("PCI\\VEN_1B5A&", 0) == 0) b.service = "qorpxi";
            return b;
        });
        pnp::enumerate();
    }
    void boot() { boot(machine_json(kFirstMailbox, kSecondMailbox)); }
    void stop() {
        for (HANDLE& h : handles_)
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        handles_.clear();
        if (!machine_) return;
        pnp::remove_all();
        pnp::set_resolver(nullptr);
        host_.stop();
        // Whatever a test did, the driver must leave nothing queued in memory it frees or unloads.
        std::string log = debug_log();
        for (const char* check : {"TIMER_OR_DPC_INVALID", "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"})
            EXPECT_EQ(log.find(check), std::string::npos) << log.substr(log.find(check), 300);
        qor::kernel::set_hardware(nullptr);
        ::unsetenv("QORPXI_CLOCK_SCALE");
        machine_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
        root_.clear();
    }

    HANDLE open(const std::string& p) {
        HANDLE h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
        return h;
    }
    void close(HANDLE h) {
        for (HANDLE& x : handles_)
            if (x == h) x = INVALID_HANDLE_VALUE;
        CloseHandle(h);
    }
    HANDLE registers(int bus) { return open(path(QORPXI_USER_PATH_REGISTERS, bus)); }

    // The instrument has handed over everything it had, its interrupt is handled and the mailbox
    // is idle again.
    bool mailbox_quiet(int bus = 1) {
        return eventually([&] {
            auto s = instrument(uint8_t(bus))->state();
            return s.queued_to_send == 0 && s.host_word == 0 && s.instrument_word == 0 && s.interrupt_pending == 0;
        });
    }

    std::string debug_log() const {
        std::ifstream f(root_ + "/system/debug.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::vector<eventlog::Record> events() const {
        std::ifstream in(eventlog::log_path(root_));
        std::vector<eventlog::Record> out;
        for (std::string line; std::getline(in, line);) {
            eventlog::Record r;
            if (eventlog::parse_record(line, r)) out.push_back(r);
        }
        return out;
    }
    // Entries with this code and (for text entries) this text.
    size_t count_events(uint32_t code, const std::string& text = "") const {
        size_t n = 0;
        for (auto& r : events())
            if (r.event_id == code &&
                (text.empty() ? r.strings.empty() : r.strings.size() == 1 && r.strings[0] == text))
                ++n;
        return n;
    }
    pnp::DeviceState state_of(uint32_t bus) const {
        for (auto& d : pnp::devices())
            if (d.bus_number == bus && d.instance_id.rfind("PCI\\VEN_1B5A", 0) == 0) return d.state;
        return pnp::DeviceState::present;
    }
    qor::machine::Instrument* instrument(uint8_t bus) const { return machine_->instrument_on_bus(bus); }
    // Maps the window through h as soon as a dead process's mapping has been released: the host
    // serves the cleanup of a dead process's handles on a thread of its own.
    static bool map_once_free(HANDLE h) {
        QORPXI_MAPPING64 m;
        DWORD n = 0;
        for (int i = 0; i < 1000; ++i) {
            if (DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr)) return true;
            if (GetLastError() != 22) return false;
            ::usleep(2000);
        }
        return false;
    }

    std::string root_;
    qor::kernel::test::InProcessHost host_;
    std::unique_ptr<Machine> machine_;
    std::vector<HANDLE> handles_;
};

}  // namespace qorpxi_test
