// One register read through libqorvisa two ways, against each other in the same run: viPeek32 on
// the window mapped by viMapAddress (the fast path: a plain load), and viIn32, the plug-in's block
// transfer (a positioning and a 4-byte read on the registers channel, each a request to qorsys).
// The bench makes a root with the default machine and boots qorsys on it; run it under
// `taskset -c 0` and without to compare CPU placements of the two talking processes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qorvisa/visa.h"

namespace {

struct Rig {
    std::string root;
    ViSession rm = 0, vi = 0;
    ViAddr window = nullptr;

    bool start() {
        char tmpl[] = "/tmp/qorvisabench-XXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        root = tmpl;
        ::setenv("QORPXI_ROOT", root.c_str(), 1);
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        const std::string setup = std::string(QOR_SETUP) + " --root " + root + " --machine kqv20 >/dev/null";
        const std::string boot = std::string(QORSYS_PATH) + " --root " + root + " --detach";
        if (std::system(setup.c_str()) != 0 || std::system(boot.c_str()) != 0) return false;
        return viOpenDefaultRM(&rm) == VI_SUCCESS &&
               viOpen(rm, "PXI0::10-0.0::INSTR", VI_NO_LOCK, 0, &vi) == VI_SUCCESS &&
               viMapAddress(vi, VI_PXI_BAR4_SPACE, 0, 0x1000, VI_FALSE, VI_NULL, &window) == VI_SUCCESS;
    }
    ~Rig() {
        if (rm) viClose(rm);
        if (root.empty()) return;
        const std::string down = std::string(QORSYS_PATH) + " --root " + root + " --shutdown";
        if (std::system(down.c_str()) != 0) std::fprintf(stderr, "qorsys did not shut down\n");
        const std::string remove = "rm -rf " + root;
        if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "%s failed\n", remove.c_str());
    }
};

Rig* rig = nullptr;

void BM_Peek32MappedWindow(benchmark::State& state) {
    ViUInt32 v = 0;
    for (auto _ : state) {
        viPeek32(rig->vi, static_cast<char*>(rig->window) + 0x20, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Peek32MappedWindow);

void BM_In32BlockRead(benchmark::State& state) {
    ViUInt32 v = 0;
    for (auto _ : state) {
        if (viIn32(rig->vi, VI_PXI_BAR4_SPACE, 0x20, &v) != VI_SUCCESS) {
            state.SkipWithError("viIn32 failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_In32BlockRead);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Rig r;
    if (!r.start()) {
        std::fprintf(stderr, "could not boot a root and open the instrument\n");
        return 1;
    }
    rig = &r;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
