// smbhost64 through the kernel host in another process, as its client uses it:
// - BM_BareControl: the kernel host's test driver echoing 276 bytes, the cost of any device control.
// - BM_ReadWordTransfer: IOCTL_SMBHOST_TRANSFER, read word from the trigger bridge. Counters:
//   "floor_us", the busy waits the engine must do for it (counted on the model's virtual clock),
//   "x_floor" = time / floor, and "x_bare" = time / bare control. The driver's own share is
//   x_floor - 1 (aim: under 0.10).
// - BM_EepromUncached: IOCTL_SMBHOST_READ_EEPROM after the cache was dropped, in kernel time,
//   against the floor of its 128 word transactions ("x_floor").
// Both processes on one core: "taskset -c 0 smbhost_bench"; apart: QOR_BENCH_APART=1 pins the
// client to CPU 0 and the kernel host to CPU 1.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "inproc_host.h"
#include "model_hardware.h"
#include "qorbase/clock.h"
#include "qorbase/root.h"
#include "qorkrnl/machine_link.h"
#include "qorpxi/smbhost_ioctl.h"
#include "testdrv_ioctl.h"

namespace {

double g_bare_ns = 0;

void pin(int cpu) {
    if (!std::getenv("QOR_BENCH_APART")) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// A kernel host with one driver (and the kqv20 machine under its HAL) in a child process, on a
// fresh root that becomes this process's root.
struct HostProcess {
    pid_t pid = -1;
    std::string root;
    bool start(const char* driver) {
        char tmpl[] = "/tmp/smbhost-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        root = tmpl;
        qor::base::set_root(root);
        ::mkdir((root + "/system").c_str(), 0755);
        int ready[2];
        if (::pipe(ready) != 0) return false;
        pin(0);
        pid = ::fork();
        if (pid == 0) {
            pin(1);
            ::close(ready[0]);
            auto machine = qor::machine::Machine::load_file(*qor::machine::machine_file("kqv20"));
            machine->set_clock([] { return qor::base::clock::now_ns(); });
            qor::kernel::set_machine(machine.get());
            qor::kernel::test::InProcessHost host;
            char ok = host.start(driver) ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 0;
        bool started = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
        return started;
    }
    ~HostProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!root.empty()) std::filesystem::remove_all(root);
    }
};

HANDLE open(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The engine's busy waits for one request, counted on the model.
double floor_us_of_read_word() {
    smbtest::ModelHardware hw;
    smbhost::Engine engine(hw, 0x400, 0x480);
    SMBHOST_REQUEST r{};
    r.protocol = SMBHOST_READ_WORD;
    r.address = 0x58;
    r.command = 0x1C;
    engine.request(r);
    return double(hw.waited_us());
}
double floor_us_of_eeprom() {
    smbtest::ModelHardware hw;
    smbhost::Engine engine(hw, 0x400, 0x480);
    uint8_t cached = 0, cache[256], image[256];
    engine.read_eeprom(&cached, cache, image);
    return double(hw.waited_us());
}

void BM_BareControl(benchmark::State& state) {
    HostProcess host;
    if (!host.start(TEST_DRIVER)) return state.SkipWithError("kernel host did not start");
    HANDLE h = open("\\\\.\\QorTest");
    if (h == INVALID_HANDLE_VALUE) return state.SkipWithError("open failed");
    SMBHOST_REQUEST block{};
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DWORD n = 0;
        if (!DeviceIoControl(h, IOCTL_TEST_ECHO, &block, sizeof(block), &block, sizeof(block), &n, nullptr)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    g_bare_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                double(state.iterations());
    CloseHandle(h);
}

void BM_ReadWordTransfer(benchmark::State& state) {
    HostProcess host;
    if (!host.start(SMBHOST_DRIVER)) return state.SkipWithError("kernel host did not start");
    HANDLE h = open("\\\\.\\klnsmbusW0");
    if (h == INVALID_HANDLE_VALUE) return state.SkipWithError("open failed");
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SMBHOST_REQUEST r{};
        r.protocol = SMBHOST_READ_WORD;
        r.address = 0x58;
        r.command = 0x1C;
        DWORD n = 0;
        if (!DeviceIoControl(h, IOCTL_SMBHOST_TRANSFER, &r, sizeof(r), &r, sizeof(r), &n, nullptr) || r.count != 2) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    double per_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    double(state.iterations());
    const double floor_us = floor_us_of_read_word();
    state.counters["floor_us"] = floor_us;
    state.counters["x_floor"] = per_ns / (floor_us * 1000);
    if (g_bare_ns > 0) state.counters["x_bare"] = per_ns / g_bare_ns;
    CloseHandle(h);
}

void BM_EepromUncached(benchmark::State& state) {
    HostProcess host;
    if (!host.start(SMBHOST_DRIVER)) return state.SkipWithError("kernel host did not start");
    HANDLE h = open("\\\\.\\klnsmbusW0");
    if (h == INVALID_HANDLE_VALUE) return state.SkipWithError("open failed");
    double kernel_ns = 0;
    for (auto _ : state) {
        SMBHOST_CONTROLLER_TABLE list{};
        list.selectorOrCount = 1;  // lists the host: drops the cached image
        DWORD n = 0;
        DeviceIoControl(h, IOCTL_SMBHOST_GET_CONTROLLERS, &list, sizeof(list), &list, sizeof(list), &n, nullptr);
        uint8_t image[SMBHOST_EEPROM_SIZE];
        const uint64_t t0 = qor::base::clock::now_ns();
        if (!DeviceIoControl(h, IOCTL_SMBHOST_READ_EEPROM, image, sizeof(image), image, sizeof(image), &n, nullptr)) {
            state.SkipWithError("EEPROM read failed");
            break;
        }
        const uint64_t t1 = qor::base::clock::now_ns();
        kernel_ns += double(t1 - t0);
        state.SetIterationTime(double(t1 - t0) / 1e9);
    }
    const double floor_us = floor_us_of_eeprom();
    state.counters["floor_us"] = floor_us;
    state.counters["x_floor"] = kernel_ns / double(state.iterations()) / (floor_us * 1000);
    CloseHandle(h);
}

}  // namespace

BENCHMARK(BM_BareControl)->UseRealTime();
BENCHMARK(BM_ReadWordTransfer)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EepromUncached)->UseManualTime()->Iterations(10);

BENCHMARK_MAIN();
