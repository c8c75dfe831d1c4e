// PXISA_SystemModule_SMBusOperation (read word of a bridge register) through QORPXIeSMDu.dll
// against the bare IOCTL_SMBHOST_TRANSFER of the same transaction, on a KQV20 root booted here.
// The DLL's extra cost is its two mutexes, its checks and the marshalling; the ratio is reported
// as "x_bare" on the DLL's benchmark. The DLL logs at level 1 so that log lines are not measured.
//
// QOR_BENCH_QORSYS_CPU=N pins qorsys (and with it the driver's work) to CPU N; run the benchmark
// itself under taskset to choose the other placement.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "qorbase/root.h"
#include "qorpxi/pxisa_sysmodule.h"
#include "qorpxi/smbhost_ioctl.h"
#include "registry_store.h"

namespace {

std::string g_root;
double g_bare_ns = 0;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool boot() {
    char tmpl[] = "/tmp/qor-smdu-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_root = tmpl;
    qor::base::set_root(g_root);
    ::setenv("QORPXI_ROOT", g_root.c_str(), 1);
    if (!sh(std::string(QOR_SETUP_PATH) + " -q --root " + g_root + " --machine kqv20 >/dev/null")) return false;
    qor::win::reg::set_dword("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kelrin\\KQE-8426", "DebugLogLevel", 1);
    const char* cpu = getenv("QOR_BENCH_QORSYS_CPU");
    const std::string pin = cpu ? std::string("taskset -c ") + cpu + " " : "";
    return sh(pin + QORSYS_PATH + " --root " + g_root + " --detach");
}

void shut_down() {
    if (g_root.empty()) return;
    sh(std::string(QORSYS_PATH) + " --root " + g_root + " --shutdown >/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

double ns_per_iteration(const benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

void BM_BareTransferReadWord(benchmark::State& state) {
    HANDLE dev = CreateFileA("\\\\.\\klnsmbusW0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (dev == INVALID_HANDLE_VALUE) {
        state.SkipWithError("no SMBus host driver");
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SMBHOST_REQUEST block;
        memset(&block, 0, sizeof(block));
        block.protocol = SMBHOST_READ_WORD;
        block.address = 0x58;
        block.command = 0x1C;
        block.count = 2;
        DWORD returned = 0;
        if (!DeviceIoControl(dev, IOCTL_SMBHOST_TRANSFER, &block, sizeof(block), &block, sizeof(block), &returned,
                             nullptr))
            state.SkipWithError("transfer failed");
        benchmark::DoNotOptimize(block.data[0]);
    }
    g_bare_ns = ns_per_iteration(state, t0);
    CloseHandle(dev);
}
BENCHMARK(BM_BareTransferReadWord)->UseRealTime();

void BM_DllReadWord(benchmark::State& state) {
    static HMODULE dll = LoadLibraryA("C:\\Windows\\System32\\QORPXIeSMDu.dll");
    auto op = dll ? reinterpret_cast<PFN_PXISA_SystemModule_SMBusOperation>(
                        GetProcAddress(dll, "PXISA_SystemModule_SMBusOperation"))
                  : nullptr;
    if (!op) {
        state.SkipWithError("no QORPXIeSMDu.dll");
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint8_t rd[2];
        int32_t count = 0;
        if (op("KQE-8426_1", "QORSMBUS::0::31::3::0", SMBUS_READ_WORD, 0x58, 0x1C, 0, 0, nullptr, &count, rd) != 0)
            state.SkipWithError("SMBus operation failed");
        benchmark::DoNotOptimize(rd[0]);
    }
    if (g_bare_ns > 0) state.counters["x_bare"] = ns_per_iteration(state, t0) / g_bare_ns;
}
BENCHMARK(BM_DllReadWord)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!boot()) {
        fprintf(stderr, "cannot boot a KQV20 root\n");
        shut_down();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shut_down();
    return 0;
}
