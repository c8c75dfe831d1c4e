// smbhost64 through the kernel host in another process, as its client uses it:
// - BM_EngineReadWordOverHal: the engine's read word over the HAL in this process, against its floor.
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
#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "hal_access.h"
#include "qortest/host_process.h"
#include "model_hardware.h"
#include "qorbase/clock.h"
#include "qorkrnl/hardware.h"
#include "qorpxi/smbhost_ioctl.h"
#include "qortest/testdrv_ioctl.h"

namespace {

double g_bare_ns = 0;

// The kqv20 machine under the host's HAL, on the kernel clock like under qorsys.
void attach_kqv20() {
    static std::unique_ptr<qor::machine::Machine> machine;
    machine = qor::machine::Machine::load_file(*qor::machine::machine_file("kqv20"));
    machine->set_clock([] { return qor::base::clock::now_ns(); });
    qor::kernel::set_hardware(machine.get());
}

// Opens a device of a host just started; false (and the benchmark skipped) when either fails.
bool open_on(benchmark::State& state, qor::kernel::test::HostProcess& host, const char* driver, const char* path,
             HANDLE* h) {
    if (!host.start(driver, attach_kqv20)) {
        state.SkipWithError("kernel host did not start");
        return false;
    }
    *h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (*h == INVALID_HANDLE_VALUE) {
        state.SkipWithError("open failed");
        return false;
    }
    return true;
}

// Read word of the trigger bridge's register 0x1C: the request every benchmark here makes.
SMBHOST_REQUEST read_word() {
    SMBHOST_REQUEST r{};
    r.protocol = SMBHOST_READ_WORD;
    r.address = 0x58;
    r.command = 0x1C;
    return r;
}

// The engine's busy waits for one request, counted on the model.
double floor_us_of_read_word() {
    smbtest::ModelHardware hw;
    smbhost::Engine engine(hw, 0x400, 0x480);
    SMBHOST_REQUEST r = read_word();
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

// Sets "floor_us" and "x_floor" for the loop that began at `start`; the time per iteration in ns.
double report_against_floor(benchmark::State& state, std::chrono::steady_clock::time_point start, double floor_us) {
    const double per_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                          double(state.iterations() ? state.iterations() : 1);
    state.counters["floor_us"] = floor_us;
    state.counters["x_floor"] = per_ns / (floor_us * 1000);
    return per_ns;
}

// The engine over the HAL in this process, no device control around it: what the register
// sequences and the busy waits cost by themselves, against their floor.
void BM_EngineReadWordOverHal(benchmark::State& state) {
    auto machine = qor::machine::Machine::load_file(*qor::machine::machine_file("kqv20"));
    machine->set_clock([] { return qor::base::clock::now_ns(); });
    qor::kernel::set_hardware(machine.get());
    smbhost::HalHardware hw;
    smbhost::Engine engine(hw, 0x400, 0x480);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SMBHOST_REQUEST r = read_word();
        if (engine.request(r) != smbhost::kSuccess) {
            state.SkipWithError("read word failed");
            break;
        }
    }
    report_against_floor(state, start, floor_us_of_read_word());
    qor::kernel::set_hardware(nullptr);
}

void BM_BareControl(benchmark::State& state) {
    qor::kernel::test::HostProcess host;
    HANDLE h;
    if (!open_on(state, host, TEST_DRIVER, "\\\\.\\QorTest", &h)) return;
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
    qor::kernel::test::HostProcess host;
    HANDLE h;
    if (!open_on(state, host, SMBHOST_DRIVER, "\\\\.\\klnsmbusW0", &h)) return;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SMBHOST_REQUEST r = read_word();
        DWORD n = 0;
        if (!DeviceIoControl(h, IOCTL_SMBHOST_TRANSFER, &r, sizeof(r), &r, sizeof(r), &n, nullptr) || r.count != 2) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    const double per_ns = report_against_floor(state, start, floor_us_of_read_word());
    if (g_bare_ns > 0) state.counters["x_bare"] = per_ns / g_bare_ns;
    CloseHandle(h);
}

void BM_EepromUncached(benchmark::State& state) {
    qor::kernel::test::HostProcess host;
    HANDLE h;
    if (!open_on(state, host, SMBHOST_DRIVER, "\\\\.\\klnsmbusW0", &h)) return;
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

BENCHMARK(BM_EngineReadWordOverHal)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_BareControl)->UseRealTime();
BENCHMARK(BM_ReadWordTransfer)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EepromUncached)->UseManualTime()->Iterations(10);

BENCHMARK_MAIN();
