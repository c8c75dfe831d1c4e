// Reading a DWORD value with RegGetValueA against reading the same small file with open/read/close.
// The ratio is what a registry read costs over the bare file access it replaces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <windows.h>

#include "qorbase/root.h"

namespace {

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

BenchRoot& bench_root() {
    static BenchRoot r;
    return r;
}

void BM_PlainFileRead(benchmark::State& state) {
    std::string file = bench_root().dir + "/registry.reg";
    char buf[4096];
    for (auto _ : state) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        benchmark::DoNotOptimize(n);
        if (n <= 0) state.SkipWithError("registry file unreadable");
    }
}
BENCHMARK(BM_PlainFileRead);

void BM_RegGetValueDword(benchmark::State& state) {
    bench_root();
    for (auto _ : state) {
        DWORD port = 0, size = sizeof port;
        LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", "Port",
                                  RRF_RT_REG_DWORD, nullptr, &port, &size);
        benchmark::DoNotOptimize(port);
        if (rc != ERROR_SUCCESS || port != 9999) state.SkipWithError("Port not read");
    }
}
BENCHMARK(BM_RegGetValueDword);

}  // namespace

BENCHMARK_MAIN();
