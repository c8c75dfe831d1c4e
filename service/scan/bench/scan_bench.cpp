// Time of one configuration read of the scan on the "multi" machine through each access method,
// against the baseline of the machine's own accessor in this process; the ratio is printed at the
// end. The port-I/O methods go through the DirectIO stand-in as the service loads it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "qortest/machine_root.h"
#include "qorsvc/pci_scan.h"
#include "qorsvc/portio.h"

namespace {

using namespace qor::svc::scan;

qortest::MachineRoot* g_root = nullptr;

// Reads the same dword, offset 0x08 of function 0:0:0, as the access-method benchmarks do, so the
// printed ratios compare equal work. The machine is loaded before the timed loop and isn't part of
// the result.
void BM_Baseline_MachineAccessor(benchmark::State& state) {
    auto m = qor::machine::Machine::load_file(*qor::machine::machine_file("multi"));
    uint32_t v = 0;
    for (auto _ : state) {
        m->pci_config_read({0, 0, 0}, 0x08, &v, 4);
        benchmark::DoNotOptimize(v);
    }
}

// Detection, cleanup and the port-I/O reset lie outside the timed loop, so only the read itself is
// measured. The reset lets the next benchmark set its method up afresh rather than inherit this
// one's state.
void read_through(benchmark::State& state, const char* name) {
    const PciAccessMethod* m = find_access_method(name);
    if (m == nullptr || !m->detect()) {
        // A skipped run is flagged as an error, which keeps it out of Collect's times and so out
        // of the ratios.
        state.SkipWithError("method not available here");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(m->read(0, 0, 0, 0x08, 4));
    m->cleanup();
    qor::svc::portio::reset_for_tests();
}

void BM_IntelConf1_DirectIo(benchmark::State& state) { read_through(state, "intel-conf1"); }
void BM_IntelConf2_DirectIo(benchmark::State& state) { read_through(state, "intel-conf2"); }
void BM_Native_HostLibpci(benchmark::State& state) { read_through(state, "native"); }

BENCHMARK(BM_Baseline_MachineAccessor);
BENCHMARK(BM_IntelConf1_DirectIo);
BENCHMARK(BM_IntelConf2_DirectIo);
BENCHMARK(BM_Native_HostLibpci);

// Keeps each successful run's time for main and still passes the runs on for the usual console
// output. A repeated name overwrites the earlier time, so the last one counts.
class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    qortest::MachineRoot root;
    g_root = &root;
    bool ready = root.use_machine("multi");
    try {
        root.install(DIRECTIO_DLL, "DirectIOLib32.dll");
    } catch (const std::exception&) {
        ready = false;
    }
    if (!ready) {
        std::fprintf(stderr, "cannot prepare a root with the multi machine\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto base = reporter.times.find("BM_Baseline_MachineAccessor");
    // Without a usable baseline, for instance when a filter left it out, no ratio is printed and
    // the exit code still reports success. With one, 50 ns against a method's 400 ns prints 8.0x.
    if (base == reporter.times.end() || base->second <= 0) return 0;
    for (const auto& [name, t] : reporter.times)
        if (name != base->first) std::printf("%s: %.1fx the machine accessor\n", name.c_str(), t / base->second);
    return 0;
}
