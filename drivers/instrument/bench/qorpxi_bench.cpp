// One register read three ways, against each other in the same run: a plain load through the
// window mapped into this process (the baseline: no system call), IOCTL_QORPXI_READ_REGISTER, and
// a 4-byte ReadFile on the registers channel. Then the channels against bare baselines of the same
// run: a message round trip (write, echoed read) against two bare device controls, and a 64 KiB
// stream read against a bare 64 KiB socket transfer between the same two parties (this process and
// the kernel host serving it on its own threads); each reports its ratio as "x_bare". The driver
// runs in an in-process kernel host over a machine with one instrument; run under `taskset -c 0`
// and without to compare CPU placements.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "qortest/host_process.h"
#include "qortest/inproc_host.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"
#include "qorpxi/qorpxi_ioctl.h"

namespace {

namespace pnp = qor::kernel::pnp;
using qor::kernel::test::BarePeer;
using qor::kernel::test::io_all;

const char* kMachine = R"({"name": "qorpxibench", "pci": [
  {"dev": "00.0", "id": "8086:2578", "class": "060000"},
  {"dev": "01.0", "id": "8086:2579", "class": "060400", "caps": [{"id": "pcie", "type": "root_port"}], "children": []}],
 "instruments": [
  {"at": "01:00.0", "model": "QPX-4120", "device": "0x4120", "slot": 3, "bar0": {"base": "0xd0000000", "size": 4096},
   "bar2": {"base": "0xd0010000", "size": 4096}, "mailbox": {"offset": 0, "length": 264},
   "bar4": {"base": "0xd0020000", "size": 4096}, "irq": 16}]})";

// The driver started over the machine, with one registers handle and the window mapped.
struct Rig {
    std::unique_ptr<qor::machine::Machine> machine;
    qor::kernel::test::InProcessHost host;
    std::string root;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE message = INVALID_HANDLE_VALUE;
    HANDLE stream = INVALID_HANDLE_VALUE;
    volatile uint32_t* window = nullptr;

    bool start() {
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        machine = qor::machine::Machine::load_json(kMachine);
        if (!machine) return false;
        qor::kernel::set_hardware(machine.get());
        char tmpl[] = "/tmp/qorpxibench-XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        root = tmpl;
        qor::base::set_root(root);
        std::filesystem::create_directory(root + "/system");
        if (!host.start(QORPXI_DRIVER_PATH, "qorpxi")) return false;
        pnp::set_resolver([](const std::string& id) {
            pnp::Binding b;
            if (id.rfind("PCI\\VEN_1B5A&", 0) == 0) b.service = "qorpxi";
            return b;
        });
        pnp::enumerate();
        handle = CreateFileA("\\\\?\\qor-pxi-registers1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        QORPXI_MAPPING64 m;
        DWORD n = 0;
        if (!DeviceIoControl(handle, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr)) return false;
        window = reinterpret_cast<volatile uint32_t*>(uintptr_t(m.address));
        window[1] = 0x1234;
        message =
            CreateFileA("\\\\?\\qor-pxi-message1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        stream =
            CreateFileA("\\\\?\\qor-pxi-stream1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return message != INVALID_HANDLE_VALUE && stream != INVALID_HANDLE_VALUE;
    }
    void stop() {
        for (HANDLE h : {handle, message, stream})
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        pnp::remove_all();
        pnp::set_resolver(nullptr);
        host.stop();
        qor::kernel::set_hardware(nullptr);
        machine.reset();
        if (!root.empty()) std::filesystem::remove_all(root);
    }
};

Rig* g_rig = nullptr;

void BM_MappedWindowLoad(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_rig->window[1]);
}
BENCHMARK(BM_MappedWindowLoad);

void BM_ReadRegisterControl(benchmark::State& state) {
    for (auto _ : state) {
        QORPXI_REGISTER_ACCESS a = {4, 0};
        DWORD n = 0;
        if (!DeviceIoControl(g_rig->handle, IOCTL_QORPXI_READ_REGISTER, &a, 8, &a, 8, &n, nullptr) || a.value != 0x1234)
            state.SkipWithError("read register failed");
        benchmark::DoNotOptimize(a.value);
    }
}
BENCHMARK(BM_ReadRegisterControl);

void BM_ReadFileFourBytes(benchmark::State& state) {
    for (auto _ : state) {
        LONG high = 0;
        SetFilePointer(g_rig->handle, 4, &high, FILE_BEGIN);
        uint32_t v = 0;
        DWORD n = 0;
        if (!ReadFile(g_rig->handle, &v, 4, &n, nullptr) || v != 0x1234) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ReadFileFourBytes);

constexpr uint32_t k64K = 65536;
double g_two_controls_ns = 0, g_bare_copy_ns = 0;

double ns_per_iteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

void BM_TwoBareControls(benchmark::State& state) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            uint32_t size = 0;
            DWORD n = 0;
            if (!DeviceIoControl(g_rig->message, IOCTL_QORPXI_GET_MESSAGE_SIZE, nullptr, 0, &size, 4, &n, nullptr))
                state.SkipWithError("control failed");
            benchmark::DoNotOptimize(size);
        }
    }
    g_two_controls_ns = ns_per_iteration(start, state);
}
BENCHMARK(BM_TwoBareControls);

// A 64-byte message written and its echo read back: two requests and a mailbox exchange.
void BM_MessageRoundTrip(benchmark::State& state) {
    std::vector<uint8_t> m(64, 0x3C), back(256);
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
    double ns = ns_per_iteration(start, state);
    if (ns > 0 && g_two_controls_ns > 0) state.counters["x_bare"] = ns / g_two_controls_ns;
}
BENCHMARK(BM_MessageRoundTrip);

// One byte asks, 64 KiB come back over a socket from a thread: the bytes a stream read delivers.
void BM_Bare64KTransfer(benchmark::State& state) {
    BarePeer peer(1, k64K, 5, {}, BarePeer::Place::Thread);
    if (peer.fd() < 0) {
        state.SkipWithError("socketpair");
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
BENCHMARK(BM_Bare64KTransfer);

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
    double ns = ns_per_iteration(start, state);
    state.SetBytesProcessed(int64_t(state.iterations()) * k64K);
    if (ns > 0 && g_bare_copy_ns > 0) state.counters["x_bare"] = ns / g_bare_copy_ns;
}
BENCHMARK(BM_StreamRead64K);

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
