// The instrument paths a client uses, through a kernel host in another process with an instrument
// of the kqv20 machine:
// - a register read through the user mapping of the register window, against one register read
//   by device control (a full round trip through the host); counter "x_faster" on the mapped read;
// - a 64 KiB stream transfer through the DMA common buffer (the device writes it at its bus
//   address, the driver copies it to the caller), against a bare 64 KiB copy over a Unix socket
//   between the same two processes; counter "x_bare" on the transfer, and on the driver's copy
//   to the caller alone (the mailbox exchange that starts a transfer takes the rest). Baselines run
//   first.
// Every figure is wall-clock time per operation, subject and baseline alike; each subject prints
// subject_us and baseline_us beside its ratio. Placements: `taskset -c 0` puts every party on one
// CPU; with QOR_BENCH_APART set the client runs on CPU 0, the host and the bare peer on CPU 1.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "async_instrument.h"
#include "qortest/host_process.h"
#include "qorbase/fd.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"

namespace {

using qor::kernel::test::BarePeer;
using qor::kernel::test::bench_pin;
using qor::kernel::test::HostProcess;
using qor::kernel::test::io_all;

constexpr uint32_t k64K = 65536;
double g_control_read_ns = 0;
double g_bare_copy_ns = 0;

double ns_per_iteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

// The subject's figures beside its baseline's, measured the same way in this run.
void report(benchmark::State& state, double subject_ns, double baseline_ns, const char* ratio, bool faster = false) {
    state.counters["subject_us"] = subject_ns / 1000;
    state.counters["baseline_us"] = baseline_ns / 1000;
    if (subject_ns > 0 && baseline_ns > 0)
        state.counters[ratio] = faster ? baseline_ns / subject_ns : subject_ns / baseline_ns;
}

// Runs in the host's process before the driver loads: the machine lives as long as that process.
void attach_kqv20() {
    auto path = qor::machine::machine_file("kqv20");
    auto m = path ? qor::machine::Machine::load_file(*path) : nullptr;
    if (!m) ::_exit(1);  // the parent then sees a host that did not start
    qor::kernel::set_hardware(m.release());
}

// The host with the test driver started on the machine's first instrument, and a handle to it.
struct Instrument {
    HostProcess host;
    HANDLE h = INVALID_HANDLE_VALUE;
    bool open(benchmark::State& state) {
        auto path = qor::machine::machine_file("kqv20");
        auto m = path ? qor::machine::Machine::load_file(*path) : nullptr;
        if (!m || m->instruments().empty() || !host.start(QORKRNL_ASYNCDRV_PATH, attach_kqv20)) {
            state.SkipWithError("kernel host did not start");
            return false;
        }
        auto info = m->instruments().front();
        h = CreateFileA("\\\\.\\QorAsyncTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        HwStart s = hw_start_of(info, false);
        DWORD n;
        if (h == INVALID_HANDLE_VALUE ||
            !DeviceIoControl(h, IOCTL_ASYNC_HW_START, &s, sizeof(s), nullptr, 0, &n, nullptr)) {
            state.SkipWithError("instrument did not start");
            return false;
        }
        return true;
    }
    ~Instrument() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

void BM_RegisterReadByDeviceControl(benchmark::State& state) {
    Instrument in;
    if (!in.open(state)) return;
    RegAccess r{4, 0, 0};
    uint32_t v = 0;
    DWORD n;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        r.offset = (r.offset + 4) % 4096;
        if (!DeviceIoControl(in.h, IOCTL_ASYNC_REG_READ, &r, sizeof(r), &v, sizeof(v), &n, nullptr)) {
            state.SkipWithError("register read failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    g_control_read_ns = ns_per_iteration(start, state);
}

void BM_RegisterReadThroughMapping(benchmark::State& state) {
    Instrument in;
    if (!in.open(state)) return;
    WindowMapping m{};
    DWORD n;
    if (!DeviceIoControl(in.h, IOCTL_ASYNC_MAP_WINDOW, nullptr, 0, &m, sizeof(m), &n, nullptr)) {
        state.SkipWithError("map failed");
        return;
    }
    auto* regs = reinterpret_cast<volatile uint32_t*>(uintptr_t(m.address));
    uint32_t i = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        i = (i + 1) % 1024;
        benchmark::DoNotOptimize(regs[i]);
    }
    report(state, ns_per_iteration(start, state), g_control_read_ns, "x_faster", true);
}

// One byte asks, 64 KiB come back: the bytes the transfer delivers, with nothing else done.
void BM_Bare64KCopyBetweenProcesses(benchmark::State& state) {
    bench_pin(1);  // where the host runs
    BarePeer peer(1, k64K, 5);
    bench_pin(0);
    if (peer.fd() < 0) {
        state.SkipWithError("bare peer");
        return;
    }
    std::vector<char> buf(k64K);
    char ask = 1;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        io_all(peer.fd(), &ask, 1, true);
        io_all(peer.fd(), buf.data(), buf.size(), false);
    }
    g_bare_copy_ns = ns_per_iteration(start, state);
}

void BM_Stream64KThroughCommonBuffer(benchmark::State& state) {
    Instrument in;
    if (!in.open(state)) return;
    DmaInfo d{};
    DWORD n;
    if (!DeviceIoControl(in.h, IOCTL_ASYNC_DMA_INFO, nullptr, 0, &d, sizeof(d), &n, nullptr)) {
        state.SkipWithError("no common buffer");
        return;
    }
    uint32_t request[9] = {0x06100006, 36, 0, 0, 0, 0, uint32_t(d.bus_address >> 32), uint32_t(d.bus_address), k64K};
    std::vector<uint8_t> answer(512), data(k64K);
    DmaRange all{0, k64K, 0};
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The device moves the bytes into the common buffer; the driver hands them to the caller.
        if (!DeviceIoControl(in.h, IOCTL_ASYNC_EXCHANGE, request, sizeof(request), answer.data(), DWORD(answer.size()),
                             &n, nullptr) ||
            !DeviceIoControl(in.h, IOCTL_ASYNC_DMA_READ, &all, sizeof(all), data.data(), k64K, &n, nullptr) ||
            n != k64K) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k64K);
    report(state, ns_per_iteration(start, state), g_bare_copy_ns, "x_bare");
}

// The driver's half alone: 64 KiB from the common buffer to the caller, no device exchange.
void BM_CommonBuffer64KToCaller(benchmark::State& state) {
    Instrument in;
    if (!in.open(state)) return;
    std::vector<uint8_t> data(k64K);
    DmaRange all{0, k64K, 0};
    DWORD n;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!DeviceIoControl(in.h, IOCTL_ASYNC_DMA_READ, &all, sizeof(all), data.data(), k64K, &n, nullptr) ||
            n != k64K) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k64K);
    report(state, ns_per_iteration(start, state), g_bare_copy_ns, "x_bare");
}

}  // namespace

BENCHMARK(BM_RegisterReadByDeviceControl)->UseRealTime();
BENCHMARK(BM_RegisterReadThroughMapping)->UseRealTime();
BENCHMARK(BM_Bare64KCopyBetweenProcesses)->UseRealTime();
BENCHMARK(BM_Stream64KThroughCommonBuffer)->UseRealTime();
BENCHMARK(BM_CommonBuffer64KToCaller)->UseRealTime();

BENCHMARK_MAIN();
