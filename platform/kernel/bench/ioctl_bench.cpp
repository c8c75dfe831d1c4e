// DeviceIoControl round trips with 16-byte and 26,652-byte buffers through the kernel host in
// another process, against the baseline of a bare request and reply of the same sizes over a
// Unix socket between two processes. Each host benchmark reports its ratio to the baseline
// ("x_bare"); the baseline runs first in the same process.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "qortest/host_process.h"
#include "qortest/testdrv_ioctl.h"
#include "qorbase/fd.h"

namespace {

// Frame header + fixed request part, and frame header + fixed reply part, as the host's
// protocol sends them: the baseline moves the same bytes.
constexpr size_t kRequestHead = 8 + 24;
constexpr size_t kReplyHead = 8 + 16;

std::map<int64_t, double> g_bare_ns;  // per size: nanoseconds per bare round trip

using qor::kernel::test::BarePeer;
using qor::kernel::test::io_all;

void BM_BareSocketRoundTrip(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    BarePeer peer(kRequestHead + size, kReplyHead + size, 1,
                  [size](const std::vector<char>& req, std::vector<char>& rep) {
                      std::memcpy(rep.data() + kReplyHead, req.data() + kRequestHead, size);
                  });
    if (peer.fd() < 0) {
        state.SkipWithError("bare peer");
        return;
    }
    std::vector<char> req(kRequestHead + size, 2), rep(kReplyHead + size);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        io_all(peer.fd(), req.data(), req.size(), true);
        io_all(peer.fd(), rep.data(), rep.size(), false);
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_bare_ns[state.range(0)] = ns / double(state.iterations());
}

void BM_HostDeviceIoControl(benchmark::State& state) {
    DWORD size = DWORD(state.range(0));
    qor::kernel::test::HostProcess host;
    if (!host.start(QORKRNL_TESTDRV_PATH)) {
        state.SkipWithError("kernel host did not start");
        return;
    }
    HANDLE h = CreateFileA("\\\\.\\QorTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        state.SkipWithError("open failed");
        return;
    }
    // The trigger table exchange: the caller passes its table in and gets the table back.
    std::vector<char> in(size, 3), out(size);
    DWORD n = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!DeviceIoControl(h, IOCTL_TEST_ECHO, in.data(), size, out.data(), size, &n, nullptr) || n != size) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (auto it = g_bare_ns.find(state.range(0)); it != g_bare_ns.end() && state.iterations())
        state.counters["x_bare"] = (ns / double(state.iterations())) / it->second;
    CloseHandle(h);
}

}  // namespace

BENCHMARK(BM_BareSocketRoundTrip)->Arg(16)->Arg(26652)->UseRealTime();
BENCHMARK(BM_HostDeviceIoControl)->Arg(16)->Arg(26652)->UseRealTime();

BENCHMARK_MAIN();
