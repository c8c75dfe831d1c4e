// One register read three ways, against each other in the same run: a plain load through the
// window mapped into this process (the baseline: no system call), IOCTL_QORPXI_READ_REGISTER, and
// a 4-byte ReadFile on the registers channel. The driver runs in an in-process kernel host over a
// machine with one instrument; run under `taskset -c 0` and without to compare CPU placements.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "inproc_host.h"
#include "qorbase/root.h"
#include "qorkrnl/machine_link.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"
#include "qorpxi/qorpxi_ioctl.h"

namespace {

namespace pnp = qor::kernel::pnp;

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
    volatile uint32_t* window = nullptr;

    bool start() {
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        machine = qor::machine::Machine::load_json(kMachine);
        if (!machine) return false;
        qor::kernel::set_machine(machine.get());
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
        handle = CreateFileA("\\\\?\\qor-pxi-registers1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        QORPXI_MAPPING64 m;
        DWORD n = 0;
        if (!DeviceIoControl(handle, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr)) return false;
        window = reinterpret_cast<volatile uint32_t*>(uintptr_t(m.address));
        window[1] = 0x1234;
        return true;
    }
    void stop() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        pnp::remove_all();
        pnp::set_resolver(nullptr);
        host.stop();
        qor::kernel::set_machine(nullptr);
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
