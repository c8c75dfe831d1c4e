// One GetLineInformation call through the library against the bare loopback exchange of the same
// bytes (connect, send, read to close), both served by one stand-in service in a child process.
// different_cores:0 pins the child and this process to one core, different_cores:1 to two.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "qorsvctest/fake_service.h"
#include "qortest/loopback_baseline.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qorpxi/pxisa_chassistrig.h"

namespace {

using qor::trigclient::test::FakeService;

pid_t g_server = -1;
uint16_t g_port = 0;
int32_t g_handle = -1;

void pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(pid, sizeof set, &set);
}

void place(const benchmark::State& state) {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    pin(0, 0);
    pin(g_server, state.range(0) == 1 && cpus > 1 ? 1 : 0);
}

std::string g_request;

// Both in every iteration, alternating, so that load on the machine hits them alike; the ratio
// counter is library time over bare time.
void BM_LibraryVsBareExchange(benchmark::State& state) {
    place(state);
    const std::string body = R"({"jsonrpc":"2.0","method":"GetLineInformation","params":[0,"bench",2,4],"id":1000})";
    g_request = "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(g_port) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body;
    using Clock = std::chrono::steady_clock;
    Clock::duration library{}, bare{};
    int32_t st = 0, bus = 0, line = 0;
    char owner[PXISA_TRIG_LABEL_BUFFER];
    for (auto _ : state) {
        auto t0 = Clock::now();
        const int32_t status = PXISA_ChassisTrig_GetLineInformation(g_handle, 2, 4, &st, &bus, &line, owner);
        auto t1 = Clock::now();
        const long got = qor::test::bare_exchange(g_port, g_request);
        auto t2 = Clock::now();
        if (status != 0 || got <= 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        library += t1 - t0;
        bare += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && bare.count() > 0) {
        state.counters["library_us"] = std::chrono::duration<double, std::micro>(library).count() / n;
        state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
        state.counters["ratio"] = static_cast<double>(library.count()) / static_cast<double>(bare.count());
    }
}

BENCHMARK(BM_LibraryVsBareExchange)->ArgName("different_cores")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qor::base::Pipe ready = qor::base::make_pipe();
    if (!ready.read) return 1;
    g_server = ::fork();
    if (g_server == 0) {
        ready.read.reset();
        FakeService service;
        service.answer_always(R"({"jsonrpc":"2.0","result":[0,2,1,4,"bench"],"id":@ID})");
        const uint16_t port = service.port();
        if (::write(ready.write.get(), &port, sizeof port) != sizeof port) _exit(1);
        ::pause();
        _exit(0);
    }
    ready.write.reset();
    if (::read(ready.read.get(), &g_port, sizeof g_port) != sizeof g_port) return 1;
    char tmpl[] = "/tmp/qorclient-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/system");
    qor::base::set_root(root);
    HKEY key = nullptr;
    const DWORD port = g_port;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    RegCloseKey(key);

    int rc = 1;
    // The stand-in answers every request with the line reply; a handle needs an OpenChassis
    // answer first, which the bare reply shape cannot give, so the session is fixed here.
    FakeService opener;
    opener.answer(R"({"jsonrpc":"2.0","result":[0,0],"id":@ID})");
    const DWORD opener_port = opener.port();
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&opener_port), sizeof opener_port);
    const bool opened = PXISA_ChassisTrig_OpenChassis(1, "bench", &g_handle) == 0;
    RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    RegCloseKey(key);
    if (opened) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        rc = 0;
    } else {
        std::fprintf(stderr, "cannot open a handle\n");
    }
    ::kill(g_server, SIGTERM);
    ::waitpid(g_server, nullptr, 0);
    std::filesystem::remove_all(root);
    return rc;
}
