// The instrument driver's paths as a client uses them, each against a bare baseline of the same run
// that crosses what it crosses. The driver runs in a kernel host in a child process (as under
// qorsys) over a machine with one instrument; every baseline peer is a process too. Every figure is
// wall-clock time per operation, subject and baseline alike; each subject prints subject_us,
// baseline_us and their ratio:
// - a 4-byte ReadFile on the registers channel against IOCTL_QORPXI_READ_REGISTER (x_control);
//   a load through the mapped window is shown for scale;
// - a message round trip (WriteFile of 64 bytes, ReadFile of its echo) against two bare 64-byte
//   Unix-socket round trips (x_bare);
// - a 64 KiB stream read and a 64 KiB stream write against a bare 64 KiB transfer in the same
//   direction (x_bare).
// Placements: `taskset -c 0 qorpxi_bench` puts every party on one CPU; with QOR_BENCH_APART set the
// client runs on CPU 0 and the host and the bare peers on CPU 1.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "qorbase/fd.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"
#include "qorpxi/qorpxi_ioctl.h"
#include "qortest/host_process.h"
#include "qortest/inproc_host.h"
#include "qortest/temp_root.h"

namespace {

namespace pnp = qor::kernel::pnp;
using qor::kernel::test::BarePeer;
using qor::kernel::test::bench_pin;
using qor::kernel::test::io_all;

const char* kMachine = R"({"name": "qorpxibench", "pci": [
  {"dev": "00.0", "id": "8086:2578", "class": "060000"},
  {"dev": "01.0", "id": "8086:2579", "class": "060400", "caps": [{"id": "pcie", "type": "root_port"}], "children": []}],
 "instruments": [
  {"at": "01:00.0", "model": "QPX-4120", "device": "0x4120", "slot": 3, "bar0": {"base": "0xd0000000", "size": 4096},
   "bar2": {"base": "0xd0010000", "size": 4096}, "mailbox": {"offset": 0, "length": 264},
   "bar4": {"base": "0xd0020000", "size": 4096}, "irq": 16}]})";

constexpr uint32_t k64K = 65536;
constexpr size_t kMessageBytes = 64;

// In the child: the machine, the host serving this root's socket and the driver started on the
// instrument; then it waits to be killed.
[[noreturn]] void serve(int ready_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a client that dies takes its host with it
    bench_pin(1);
    char ok = 0;
    auto machine = qor::machine::Machine::load_json(kMachine);
    qor::kernel::test::InProcessHost host;
    if (machine) {
        qor::kernel::set_hardware(machine.get());
        if (host.start(QORPXI_DRIVER_PATH, "qorpxi")) {
            pnp::set_resolver([](const std::string& id) {
                pnp::Binding b;
                if (id.rfind("PCI\\VEN_1B5A&", 0) == 0) b.service = "qorpxi";
                return b;
            });
            pnp::enumerate();
            ok = 1;
        }
    }
    (void)!::write(ready_fd, &ok, 1);
    for (;;) ::pause();
}

// The host process with the driver started, and this process's handles to the three channels.
struct Rig {
    std::optional<qortest::TempRoot> root;
    pid_t host = -1;
    HANDLE registers = INVALID_HANDLE_VALUE;
    HANDLE message = INVALID_HANDLE_VALUE;
    HANDLE stream = INVALID_HANDLE_VALUE;
    volatile uint32_t* window = nullptr;

    bool start() {
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        root.emplace();
        auto ready = qor::base::make_pipe();
        if (!ready.read) return false;
        bench_pin(0);
        host = ::fork();
        if (host == 0) {
            ready.read.reset();
            serve(ready.write.get());
        }
        ready.write.reset();
        char ok = 0;
        if (host < 0 || ::read(ready.read.get(), &ok, 1) != 1 || ok != 1) return false;
        auto open = [](const char* path) {
            return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        };
        registers = open("\\\\?\\qor-pxi-registers1");
        message = open("\\\\?\\qor-pxi-message1");
        stream = open("\\\\?\\qor-pxi-stream1");
        if (registers == INVALID_HANDLE_VALUE || message == INVALID_HANDLE_VALUE || stream == INVALID_HANDLE_VALUE)
            return false;
        QORPXI_MAPPING64 m;
        DWORD n = 0;
        if (!DeviceIoControl(registers, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr)) return false;
        window = reinterpret_cast<volatile uint32_t*>(uintptr_t(m.address));
        window[1] = 0x1234;
        return true;
    }
    void stop() {
        for (HANDLE h : {registers, message, stream})
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (host > 0) {
            ::kill(host, SIGKILL);
            ::waitpid(host, nullptr, 0);
        }
        root.reset();
    }
};

Rig* g_rig = nullptr;

// Wall-clock nanoseconds per iteration since `start`.
double ns_per_iteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

// The subject's figures beside its baseline's, measured the same way in this run.
void report(benchmark::State& state, double subject_ns, double baseline_ns, const char* ratio) {
    state.counters["subject_us"] = subject_ns / 1000;
    state.counters["baseline_us"] = baseline_ns / 1000;
    if (subject_ns > 0 && baseline_ns > 0) state.counters[ratio] = subject_ns / baseline_ns;
}

// A bare peer in a process placed where the host is.
std::unique_ptr<BarePeer> bare_peer(size_t request, size_t reply) {
    bench_pin(1);
    auto peer = std::make_unique<BarePeer>(request, reply, 5);
    bench_pin(0);
    return peer;
}

double g_control_ns = 0, g_two_bare_ns = 0, g_bare_from_ns = 0, g_bare_to_ns = 0;

void BM_MappedWindowLoad(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_rig->window[1]);
}

void BM_ReadRegisterControl(benchmark::State& state) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        QORPXI_REGISTER_ACCESS a = {4, 0};
        DWORD n = 0;
        if (!DeviceIoControl(g_rig->registers, IOCTL_QORPXI_READ_REGISTER, &a, 8, &a, 8, &n, nullptr) ||
            a.value != 0x1234) {
            state.SkipWithError("read register failed");
            break;
        }
        benchmark::DoNotOptimize(a.value);
    }
    g_control_ns = ns_per_iteration(start, state);
}

void BM_ReadFileFourBytes(benchmark::State& state) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        LONG high = 0;
        SetFilePointer(g_rig->registers, 4, &high, FILE_BEGIN);
        uint32_t v = 0;
        DWORD n = 0;
        if (!ReadFile(g_rig->registers, &v, 4, &n, nullptr) || v != 0x1234) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    report(state, ns_per_iteration(start, state), g_control_ns, "x_control");
}

// Two round trips of 64 bytes each way: what a message write and the read of its echo move.
void BM_TwoBareRoundTrips(benchmark::State& state) {
    auto peer = bare_peer(kMessageBytes, kMessageBytes);
    if (peer->fd() < 0) {
        state.SkipWithError("bare peer");
        return;
    }
    std::vector<char> out(kMessageBytes, 1), in(kMessageBytes);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            io_all(peer->fd(), out.data(), out.size(), true);
            io_all(peer->fd(), in.data(), in.size(), false);
        }
    }
    g_two_bare_ns = ns_per_iteration(start, state);
}

// A 64-byte message written and its echo read back: two requests and a mailbox exchange.
void BM_MessageRoundTrip(benchmark::State& state) {
    std::vector<uint8_t> m(kMessageBytes, 0x3C), back(256);
    uint32_t header = 0x00000100;
    std::memcpy(m.data(), &header, 4);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DWORD n = 0;
        if (!WriteFile(g_rig->message, m.data(), DWORD(m.size()), &n, nullptr) ||
            !ReadFile(g_rig->message, back.data(), DWORD(back.size()), &n, nullptr) || n != m.size()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    report(state, ns_per_iteration(start, state), g_two_bare_ns, "x_bare");
}

// One byte asks, 64 KiB come back: the bytes a stream read delivers.
void BM_Bare64KFromPeer(benchmark::State& state) {
    auto peer = bare_peer(1, k64K);
    if (peer->fd() < 0) {
        state.SkipWithError("bare peer");
        return;
    }
    std::vector<char> buf(k64K);
    char ask = 1;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        io_all(peer->fd(), &ask, 1, true);
        io_all(peer->fd(), buf.data(), buf.size(), false);
    }
    g_bare_from_ns = ns_per_iteration(start, state);
}

// 64 KiB go, one byte answers: the bytes a stream write delivers.
void BM_Bare64KToPeer(benchmark::State& state) {
    auto peer = bare_peer(k64K, 1);
    if (peer->fd() < 0) {
        state.SkipWithError("bare peer");
        return;
    }
    std::vector<char> buf(k64K, 7);
    char answer = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        io_all(peer->fd(), buf.data(), buf.size(), true);
        io_all(peer->fd(), &answer, 1, false);
    }
    g_bare_to_ns = ns_per_iteration(start, state);
}

// A 64 KiB stream read: the request message through the mailbox, DMA into the common buffer, the
// end report, the copy to the caller.
void BM_StreamRead64K(benchmark::State& state) {
    std::vector<uint8_t> buf(k64K);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DWORD n = 0;
        if (!ReadFile(g_rig->stream, buf.data(), k64K, &n, nullptr) || n != k64K) {
            state.SkipWithError("stream read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k64K);
    report(state, ns_per_iteration(start, state), g_bare_from_ns, "x_bare");
}

// A 64 KiB stream write: the copy into the common buffer, the request message, DMA out of it.
void BM_StreamWrite64K(benchmark::State& state) {
    std::vector<uint8_t> buf(k64K, 0x5A);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DWORD n = 0;
        if (!WriteFile(g_rig->stream, buf.data(), k64K, &n, nullptr) || n != k64K) {
            state.SkipWithError("stream write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k64K);
    report(state, ns_per_iteration(start, state), g_bare_to_ns, "x_bare");
}

// Baselines first: each subject reads its baseline's figure.
BENCHMARK(BM_MappedWindowLoad);
BENCHMARK(BM_ReadRegisterControl)->UseRealTime();
BENCHMARK(BM_ReadFileFourBytes)->UseRealTime();
BENCHMARK(BM_TwoBareRoundTrips)->UseRealTime();
BENCHMARK(BM_MessageRoundTrip)->UseRealTime();
BENCHMARK(BM_Bare64KFromPeer)->UseRealTime();
BENCHMARK(BM_StreamRead64K)->UseRealTime();
BENCHMARK(BM_Bare64KToPeer)->UseRealTime();
BENCHMARK(BM_StreamWrite64K)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Rig rig;
    if (!rig.start()) {
        rig.stop();
        return 1;
    }
    g_rig = &rig;
    benchmark::RunSpecifiedBenchmarks();
    g_rig = nullptr;
    rig.stop();
    benchmark::Shutdown();
    return 0;
}
