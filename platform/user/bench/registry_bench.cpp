// Reading a DWORD value with RegGetValueA against reading the same small file with open/read/close.
// The ratio is what a registry read costs over the bare file access it replaces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <windows.h>

#include "qorbase/fd.h"
#include "qorbase/root.h"

namespace {

// Times a registry read of one DWORD against a plain open, read and close of the registry's file,
// then prints how many times slower the first is. Both benchmarks share a temporary root holding a
// single known value, built on first use and deleted at exit. A reporter picks the two times out
// of the results as they pass, and main divides them once the run is over.
struct BenchRoot {
    std::string dir;
    BenchRoot() {
        char tmpl[] = "/tmp/qor-reg-bench.XXXXXX";
        dir = ::mkdtemp(tmpl);
        qor::base::set_root(dir);
        HKEY h = nullptr;
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &h, nullptr);
        DWORD port = 9999;
        RegSetValueExA(h, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
        RegCloseKey(h);
    }
    ~BenchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Both benchmarks call this before their loop, so the setup is not timed and either one can run
// alone under a filter.
BenchRoot& bench_root() {
    static BenchRoot r;
    return r;
}

void BM_PlainFileRead(benchmark::State& state) {
    std::string file = bench_root().dir + "/registry.reg";
    char buf[4096];
    for (auto _ : state) {
        qor::base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // Closes inside the loop so that the close is part of the measured time.
        fd.reset();
        benchmark::DoNotOptimize(n);
        if (n <= 0) state.SkipWithError("registry file unreadable");
    }
}
BENCHMARK(BM_PlainFileRead);

void BM_RegGetValueDword(benchmark::State& state) {
    bench_root();
    for (auto _ : state) {
        // Reset on each pass: the call writes the size back, and a port left from the last pass
        // would hide a failed read.
        DWORD port = 0, size = sizeof port;
        LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", "Port",
                                  RRF_RT_REG_DWORD, nullptr, &port, &size);
        benchmark::DoNotOptimize(port);
        if (rc != ERROR_SUCCESS || port != 9999) state.SkipWithError("Port not read");
    }
}
BENCHMARK(BM_RegGetValueDword);

}  // namespace

// Prints the ratio of the two after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // 0 means no result yet, which main checks before dividing.
    double file_ns = 0, reg_ns = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Leaves out failed runs and aggregates such as the mean; with repetitions the last
            // one counts.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            if (r.benchmark_name() == "BM_PlainFileRead") file_ns = r.GetAdjustedRealTime();
            if (r.benchmark_name() == "BM_RegGetValueDword") reg_ns = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A filter may leave one time at 0, and then no ratio is printed. With 3000 ns for the
    // registry and 1500 ns for the file it prints 2.00.
    if (reporter.file_ns > 0 && reporter.reg_ns > 0)
        std::printf("ratio RegGetValueA DWORD read / open+read+close of the file: %.2f\n",
                    reporter.reg_ns / reporter.file_ns);
    benchmark::Shutdown();
    return 0;
}
