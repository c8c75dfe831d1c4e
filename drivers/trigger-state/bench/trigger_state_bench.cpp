// The whole-table read (26652 bytes in and out) through the kernel host in another process,
// against bare request/reply round trips over a Unix socket between two processes: one of 16 bytes
// and one moving the table's bytes. Each table read reports its ratio to both ("x_bare16",
// "x_bare_table"). Run it under "taskset -c 0" for both processes on one core; set
// QOR_BENCH_APART=1 to pin the client to CPU 0 and the other process to CPU 1.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "qortest/host_process.h"
#include "qorbase/fd.h"
#include "qorpxi/trigmgr_table.h"

namespace {

using qor::kernel::test::bench_pin;

// What the host's protocol adds to a request and a reply (frame header and fixed part).
constexpr size_t kRequestHead = 8 + 24;
constexpr size_t kReplyHead = 8 + 16;

std::map<int64_t, double> g_bare_ns;

bool move(int fd, void* p, size_t n, bool out) {
    auto b = static_cast<char*>(p);
    while (n) {
        ssize_t r = out ? ::send(fd, b, n, MSG_NOSIGNAL) : ::recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

void BM_BareRoundTrip(benchmark::State& state) {
    size_t size = size_t(state.range(0));
    auto sv = qor::base::make_socket_pair(SOCK_STREAM | SOCK_CLOEXEC);
    if (!sv.first) {
        state.SkipWithError("socketpair");
        return;
    }
    bench_pin(0);
    pid_t peer = ::fork();
    if (peer == 0) {
        bench_pin(1);
        sv.first.reset();
        std::vector<char> req(kRequestHead + size), rep(kReplyHead + size, 1);
        while (move(sv.second.get(), req.data(), req.size(), false)) {
            std::memcpy(rep.data() + kReplyHead, req.data() + kRequestHead, size);
            if (!move(sv.second.get(), rep.data(), rep.size(), true)) break;
        }
        ::_exit(0);
    }
    sv.second.reset();
    std::vector<char> req(kRequestHead + size, 2), rep(kReplyHead + size);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        move(sv.first.get(), req.data(), req.size(), true);
        move(sv.first.get(), rep.data(), rep.size(), false);
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    g_bare_ns[state.range(0)] = ns / double(state.iterations());
    sv.first.reset();
    ::waitpid(peer, nullptr, 0);
}

void BM_TableRead(benchmark::State& state) {
    qor::kernel::test::HostProcess host;
    if (!host.start(TRIGGER_STATE_DRIVER)) {
        state.SkipWithError("kernel host did not start");
        return;
    }
    HANDLE h = CreateFileA("\\\\.\\QORTMDRVSYS", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        state.SkipWithError("open failed");
        return;
    }
    static TrigMgrInfo table;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DWORD n = 0;
        if (!DeviceIoControl(h, IOCTL_TRIGMGR_READ_INFO, &table, sizeof(table), &table, sizeof(table), &n, nullptr) ||
            n != sizeof(table)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    double per = state.iterations() ? ns / double(state.iterations()) : 0;
    if (g_bare_ns.count(16)) state.counters["x_bare16"] = per / g_bare_ns[16];
    if (g_bare_ns.count(TRIGMGR_TABLE_SIZE)) state.counters["x_bare_table"] = per / g_bare_ns[TRIGMGR_TABLE_SIZE];
    CloseHandle(h);
}

}  // namespace

BENCHMARK(BM_BareRoundTrip)->Arg(16)->Arg(TRIGMGR_TABLE_SIZE)->UseRealTime();
BENCHMARK(BM_TableRead)->UseRealTime();

BENCHMARK_MAIN();
