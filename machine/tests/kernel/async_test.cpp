// The kernel's asynchronous half through a test driver in an in-process host: DPC order and level
// rules, timers, a system thread, an instrument's interrupt reaching ISR and DPC (behind an ISR
// that declines on the same vector), the common buffer seen by the device at its bus address,
// register accesses that take effect at once, and the register window mapped into processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "async_instrument.h"
#include "qortest/inproc_host.h"
#include "qorbase/clock.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/instrument.h"
#include "qormachine/machine.h"
#include "qortest/machine_root.h"
#include "qortest/temp_root.h"

extern char** environ;

namespace {

using qor::machine::Instrument;
using qor::machine::InstrumentInfo;
using qor::machine::Machine;

constexpr int32_t kStatusTimeout = 0x102;
constexpr uint8_t kDispatchLevel = 2;
constexpr uint8_t kSentinel = 0xEF;

class AsyncDriver : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = qortest::shipped_machine("kqv20");
        ASSERT_TRUE(machine_);
        qor::kernel::set_hardware(machine_.get());
        ASSERT_FALSE(machine_->instruments().empty());
        info_ = machine_->instruments().front();
        in_ = machine_->instrument_on_bus(info_.address.bus);
        ASSERT_NE(in_, nullptr);
        ASSERT_TRUE(host_.start(QORKRNL_ASYNCDRV_PATH));
        dev_ = open();
        ASSERT_NE(dev_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (dev_ != INVALID_HANDLE_VALUE) CloseHandle(dev_);
        host_.stop();
        qor::kernel::set_hardware(nullptr);
        machine_.reset();
    }
    static HANDLE open() {
        return CreateFileA("\\\\.\\QorAsyncTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // A control with sentinel-filled output; false when it fails.
    template <class Out>
    bool control(DWORD code, const void* in, DWORD in_len, Out* out, DWORD* n = nullptr) {
        if (out) std::memset(static_cast<void*>(out), kSentinel, sizeof(Out));
        DWORD got = 0xdeadbeef;
        BOOL ok = DeviceIoControl(dev_, code, const_cast<void*>(in), in_len, out, out ? sizeof(Out) : 0, &got, nullptr);
        if (n) *n = got;
        return ok;
    }
    bool control(DWORD code, const void* in = nullptr, DWORD in_len = 0) {
        return control<char>(code, in, in_len, nullptr);
    }
    HwStart hw(bool decliner) const { return hw_start_of(info_, decliner); }
    HwStats stats() {
        HwStats s;
        EXPECT_TRUE(control(IOCTL_ASYNC_HW_STATS, nullptr, 0, &s));
        return s;
    }
    // Waits (bounded) until the driver's statistics satisfy pred.
    template <class Pred>
    bool wait_stats(Pred pred) {
        for (int i = 0; i < 3000; ++i) {
            if (pred(stats())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& msg) {
        std::vector<uint8_t> out(info_.mailbox_length - 8 + 8, kSentinel);
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(dev_, IOCTL_ASYNC_EXCHANGE, const_cast<uint8_t*>(msg.data()), DWORD(msg.size()),
                                    out.data(), DWORD(out.size()), &n, nullptr))
            << GetLastError();
        EXPECT_EQ(out[out.size() - 1], kSentinel);
        out.resize(std::min<size_t>(n, out.size()));
        return out;
    }
    std::string debug_log() const {
        std::ifstream f(root_.path() + "/system/debug.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::unique_ptr<Machine> machine_;
    InstrumentInfo info_;
    Instrument* in_ = nullptr;
    qortest::TempRoot root_;
    qor::kernel::test::InProcessHost host_;
    HANDLE dev_ = INVALID_HANDLE_VALUE;
};

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out(ws.size() * 4);
    size_t i = 0;
    for (uint32_t w : ws) std::memcpy(out.data() + 4 * i++, &w, 4);
    return out;
}

uint32_t word(const std::vector<uint8_t>& m, size_t i) {
    uint32_t w = 0;
    if (m.size() >= i * 4 + 4) std::memcpy(&w, m.data() + i * 4, 4);
    return w;
}

TEST_F(AsyncDriver, DpcsRunInQueueOrderAtDispatchLevel) {
    DpcReport r;
    DWORD n = 0;
    ASSERT_TRUE(control(IOCTL_ASYNC_DPC_ORDER, nullptr, 0, &r, &n));
    EXPECT_EQ(n, sizeof(r));
    EXPECT_EQ(r.ran, 4u);
    // The outer DPC first; then the high-importance one it queued last, then the others in order.
    const uint32_t want[4] = {1, 4, 2, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.order[i], want[i]) << i;
        EXPECT_EQ(r.irql[i], kDispatchLevel) << i;
    }
    EXPECT_EQ(r.second_insert, 0u);  // already queued: FALSE, and it ran once
    EXPECT_EQ(r.removed, 1u);        // taken back before it ran, and it never did
    // A blocking wait in a DPC is reported and does not block.
    EXPECT_EQ(r.wait_in_dpc, kStatusTimeout);
    EXPECT_NE(debug_log().find("ATTEMPTED_SWITCH_FROM_DPC"), std::string::npos);
}

TEST_F(AsyncDriver, TimersFireAreCancelledAndRestarted) {
    TimerReport r;
    ASSERT_TRUE(control(IOCTL_ASYNC_TIMERS, nullptr, 0, &r));
    EXPECT_EQ(r.first_set, 0u);
    EXPECT_EQ(r.relative_wait, 0);
    EXPECT_EQ(r.relative_dpcs, 1u);
    EXPECT_EQ(r.notif_state_after, 1u);  // a notification timer stays signalled
    EXPECT_EQ(r.cancel_queued, 1u);
    EXPECT_EQ(r.cancel_idle, 0u);
    EXPECT_EQ(r.cancelled_dpcs, 0u);
    EXPECT_EQ(r.restart, 1u);
    EXPECT_EQ(r.restarted_dpcs, 1u);  // the first setting never fired
    EXPECT_GE(r.restarted_late_ns, 60'000'000u);
    EXPECT_EQ(r.absolute_wait, 0);
    EXPECT_EQ(r.sync_state_after, 0u);  // a synchronization timer is reset by the wait
    EXPECT_GE(r.periodic_dpcs, 3u);
    EXPECT_LE(r.periodic_dpcs, 6u);
}

TEST_F(AsyncDriver, SystemThreadRunsAndIsWaitedFor) {
    ASSERT_TRUE(control(IOCTL_ASYNC_THREAD_START));
    EXPECT_FALSE(control(IOCTL_ASYNC_THREAD_START));  // one worker at a time
    uint32_t wakes = 0;
    ASSERT_TRUE(control(IOCTL_ASYNC_THREAD_PING, nullptr, 0, &wakes));
    EXPECT_EQ(wakes, 1u);
    ASSERT_TRUE(control(IOCTL_ASYNC_THREAD_PING, nullptr, 0, &wakes));
    EXPECT_EQ(wakes, 2u);
    ThreadReport r;
    ASSERT_TRUE(control(IOCTL_ASYNC_THREAD_STOP, nullptr, 0, &r));
    EXPECT_EQ(r.wait, 0);
    EXPECT_EQ(r.wakes, 3u);                          // the two pings and the stop's wake-up
    EXPECT_EQ(r.after_terminate, 0u);                // PsTerminateSystemThread did not return
    EXPECT_EQ(uint32_t(r.bad_handle), 0xC0000008u);  // STATUS_INVALID_HANDLE
}

TEST_F(AsyncDriver, SystemThreadWaitedForAtUnload) {
    ASSERT_TRUE(control(IOCTL_ASYNC_THREAD_START));
    CloseHandle(dev_);
    dev_ = INVALID_HANDLE_VALUE;
    host_.stop();
    EXPECT_NE(debug_log().find("qorasync: worker stopped at unload"), std::string::npos);
    EXPECT_EQ(debug_log().find("***"), std::string::npos) << debug_log();
}

TEST_F(AsyncDriver, TimerLeftAtUnloadIsTakenBackAndReported) {
    ASSERT_TRUE(control(IOCTL_ASYNC_LEAVE_TIMER));
    CloseHandle(dev_);
    dev_ = INVALID_HANDLE_VALUE;
    host_.stop();
    auto log = debug_log();
    EXPECT_NE(log.find("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: driver qortest left 1 timer(s)"),
              std::string::npos)
        << log;
}

TEST_F(AsyncDriver, TimerLeftInADeletedDeviceIsTakenOffTheQueueAndReported) {
    ASSERT_TRUE(control(IOCTL_ASYNC_LEAVE_EXTENSION_TIMER));
    CloseHandle(dev_);
    dev_ = INVALID_HANDLE_VALUE;
    host_.stop();
    auto log = debug_log();
    // Reported when the memory goes, before the unload's own check could find the timer.
    EXPECT_NE(log.find("TIMER_OR_DPC_INVALID: device deleted with 1 timer(s) set"), std::string::npos) << log;
    EXPECT_EQ(log.find("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"), std::string::npos) << log;
}

TEST_F(AsyncDriver, InterruptReachesIsrAndDpcPastADecliningIsr) {
    HwStart s = hw(true);
    ASSERT_TRUE(control(IOCTL_ASYNC_HW_START, &s, sizeof(s)));
    // Interrupts on: the instrument announces its stream-ready reports with its interrupt.
    ASSERT_TRUE(wait_stats([](const HwStats& h) { return h.dpc_calls >= 1; }));
    HwStats h = stats();
    EXPECT_GE(h.isr_calls, 1u);
    EXPECT_GE(h.decliner_calls, h.isr_calls);  // called first each time, and declined
    EXPECT_EQ(h.isr_irql, qor::kernel::pnp::interrupt_irql(info_.irq));
    EXPECT_EQ(h.dpc_irql, kDispatchLevel);
    // As on the processor the interrupt came to: the DPC runs right after its ISR, in its thread.
    EXPECT_EQ(h.dpc_in_isr_thread, 1u);
    // The ISR acknowledged: the line is down.
    for (int i = 0; i < 1000 && machine_->interrupt_asserted(info_.irq); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(machine_->interrupt_asserted(info_.irq));
    EXPECT_EQ(debug_log().find("not claimed"), std::string::npos);
    ASSERT_TRUE(control(IOCTL_ASYNC_HW_STOP));
}

TEST_F(AsyncDriver, ControlRegisterWriteTakesEffectAtOnce) {
    HwStart s = hw(false);
    ASSERT_TRUE(control(IOCTL_ASYNC_HW_START, &s, sizeof(s)));
    EXPECT_EQ(in_->state().interrupts_enabled, 1u);
    // The start's stream-ready interrupt is handled first: its ISR's acknowledgement turns
    // interrupts back on and would race the write below.
    ASSERT_TRUE(wait_stats([](const HwStats& h) { return h.dpc_calls >= 1; }));
    for (int i = 0; i < 1000 && machine_->interrupt_asserted(info_.irq); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RegAccess off{0, 4, 0};
    ASSERT_TRUE(control(IOCTL_ASYNC_REG_WRITE, &off, sizeof(off)));
    EXPECT_EQ(in_->state().interrupts_enabled, 0u);
    RegAccess slot{0, 0, 0};
    uint32_t v = 0;
    ASSERT_TRUE(control(IOCTL_ASYNC_REG_READ, &slot, sizeof(slot), &v));
    EXPECT_EQ(v, uint32_t(info_.slot));
    // The register window: the driver's accesses and the device's file agree.
    RegAccess w{4, 8, 0x5A5A1234};
    ASSERT_TRUE(control(IOCTL_ASYNC_REG_WRITE, &w, sizeof(w)));
    EXPECT_EQ(in_->window()[2], 0x5A5A1234u);
    ASSERT_TRUE(in_->set_window_register(12, 0x77));
    RegAccess r{4, 12, 0};
    ASSERT_TRUE(control(IOCTL_ASYNC_REG_READ, &r, sizeof(r), &v));
    EXPECT_EQ(v, 0x77u);
}

TEST_F(AsyncDriver, MailboxExchangeAndStreamThroughTheCommonBuffer) {
    HwStart s = hw(false);
    ASSERT_TRUE(control(IOCTL_ASYNC_HW_START, &s, sizeof(s)));
    auto msg = words({0x00000042, 1, 2, 3});
    EXPECT_EQ(exchange(msg), msg);

    DmaInfo d;
    ASSERT_TRUE(control(IOCTL_ASYNC_DMA_INFO, nullptr, 0, &d));
    EXPECT_EQ(d.length, 65536u);
    EXPECT_EQ(d.map_registers, 33u);
    EXPECT_EQ(d.bus_address % 4096, 0u);
    EXPECT_LT(d.bus_address, 0x100000000ull);
    // Stream read: the device writes its source bytes at the buffer's bus address.
    auto answer =
        exchange(words({0x06100006, 36, 0, 0, 0, 0, uint32_t(d.bus_address >> 32), uint32_t(d.bus_address), 3000}));
    EXPECT_EQ(word(answer, 1), 1u);
    EXPECT_EQ(word(answer, 5), 3000u);
    DmaRange range{0, 3001, 0};
    std::vector<uint8_t> got(3001 + 8, kSentinel);
    DWORD n = 0;
    ASSERT_TRUE(
        DeviceIoControl(dev_, IOCTL_ASYNC_DMA_READ, &range, sizeof(range), got.data(), DWORD(got.size()), &n, nullptr));
    ASSERT_EQ(n, 3001u);
    for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(got[i], qor::machine::stream_source_byte(i)) << i;
    EXPECT_EQ(got[3000], 0);  // beyond the transfer: the buffer as allocated
    EXPECT_EQ(got[3001], kSentinel);
    // Stream write: the device reads the buffer from its bus address into its sink.
    DmaRange fill{0, 4096, 7};
    ASSERT_TRUE(control(IOCTL_ASYNC_DMA_FILL, &fill, sizeof(fill)));
    answer =
        exchange(words({0x0610000C, 36, 0, 0, 0, 0, uint32_t(d.bus_address >> 32), uint32_t(d.bus_address), 4096}));
    EXPECT_EQ(word(answer, 5), 4096u);
    EXPECT_EQ(in_->state().sink_bytes, 4096u);
    EXPECT_GE(stats().async_seen, 2u);  // the ready reports, taken out of the mailbox on the way
}

// Views of instrument windows in this process (the machine's own included: it lives here too).
int window_views() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) n += line.find("qor-instrument-window") != std::string::npos;
    return n;
}

TEST_F(AsyncDriver, WindowMappedIntoThisProcessAndUnmapped) {
    HwStart s = hw(false);
    ASSERT_TRUE(control(IOCTL_ASYNC_HW_START, &s, sizeof(s)));
    const int machine_views = window_views();
    WindowMapping m;
    DWORD n = 0;
    ASSERT_TRUE(control(IOCTL_ASYNC_MAP_WINDOW, nullptr, 0, &m, &n));
    EXPECT_EQ(n, sizeof(m));
    EXPECT_EQ(m.length, info_.bar4->size);
    EXPECT_EQ(m.is32bit, 0u);
    ASSERT_EQ(window_views(), machine_views + 1);
    auto* regs = reinterpret_cast<volatile uint32_t*>(uintptr_t(m.address));
    regs[7] = 0x1234ABCD;  // a plain store reaches the device's register file
    EXPECT_EQ(in_->window()[7], 0x1234ABCDu);
    ASSERT_TRUE(in_->set_window_register(9 * 4, 99));
    EXPECT_EQ(regs[9], 99u);
    EXPECT_FALSE(control(IOCTL_ASYNC_MAP_WINDOW, nullptr, 0, &m));  // one mapping at a time
    EXPECT_EQ(GetLastError(), 22u);  // ERROR_BAD_COMMAND, from STATUS_INVALID_DEVICE_STATE
    EXPECT_EQ(stats().mapped, 1);
    uint64_t addr = m.address;
    ASSERT_TRUE(control(IOCTL_ASYNC_UNMAP_WINDOW, &addr, sizeof(addr)));
    EXPECT_EQ(window_views(), machine_views);
    EXPECT_EQ(stats().mapped, 0);
    // Mapped again and released by closing the handle.
    ASSERT_TRUE(control(IOCTL_ASYNC_MAP_WINDOW, nullptr, 0, &m));
    EXPECT_EQ(window_views(), machine_views + 1);
    CloseHandle(dev_);
    dev_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(window_views(), machine_views);
    EXPECT_EQ(debug_log().find("***"), std::string::npos) << debug_log();
}

TEST_F(AsyncDriver, WindowMappedIntoAnotherProcessDiesWithIt) {
    HwStart s = hw(false);
    ASSERT_TRUE(control(IOCTL_ASYNC_HW_START, &s, sizeof(s)));
    ASSERT_TRUE(in_->set_window_register(5 * 4, 0xFEEDF00D));
    auto out = qor::base::make_pipe(), in = qor::base::make_pipe();
    ASSERT_TRUE(out.read && in.read);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, in.read.get(), 0);
    posix_spawn_file_actions_addclose(&fa, out.read.get());
    posix_spawn_file_actions_addclose(&fa, in.write.get());
    char arg0[] = QORKRNL_ASYNC_CLIENT, arg1[] = "map";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QORKRNL_ASYNC_CLIENT, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    out.write.reset();
    in.read.reset();
    std::string line;
    char c;
    while (::read(out.read.get(), &c, 1) == 1 && c != '\n') line += c;
    out.read.reset();
    unsigned long long addr = 0;
    unsigned reg5 = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "mapped %llx %x", &addr, &reg5), 2) << line;
    EXPECT_NE(addr, 0u);
    EXPECT_EQ(reg5, 0xFEEDF00Du);  // the child read the device's register with a plain load
    auto regs = in_->window();
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(regs[i], 0xC0FFEE00u + i) << i;
    EXPECT_EQ(stats().mapped, 1);
    // Another process may not unmap it.
    uint64_t a = addr;
    EXPECT_FALSE(control(IOCTL_ASYNC_UNMAP_WINDOW, &a, sizeof(a)));
    EXPECT_EQ(stats().mapped, 1);
    // The process dies: its handle's cleanup releases the mapping.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    in.write.reset();
    EXPECT_TRUE(wait_stats([](const HwStats& h) { return h.mapped == 0; }));
    EXPECT_EQ(debug_log().find("***"), std::string::npos) << debug_log();
}

}  // namespace
