// The trigger path as an application sees it, on a KQV20 root booted here (qor-setup, qorsys, the
// service started through the service control manager, the installed QORPXITrigMgr.dll loaded by
// its Windows path):
// - BM_ClientCall: GetLineInformation through the DLL ("library_us") and the same request bytes
//   sent raw to the service ("raw_us"), against the bare exchange of those bytes with a bare
//   loopback server that answers the service's own reply ("bare_us"); "ratio" = library / bare,
//   "raw_ratio" = raw / bare. Taken in turns in every iteration, each first as often as the others.
// - BM_Concurrent/clients:N: N client processes calling GetLineInformation through the DLL for a
//   second, against N processes exchanging the same bytes with the bare server (which accepts with
//   the system's largest backlog). Counters: calls/s, p50, p99 and worst call in microseconds,
//   failed calls, and "x_bare" = the bare server's calls/s over the service's.
// - BM_SetRoute: SetRoute (three SMBus transactions on a KQV20) through the DLL, "route_us", with
//   ClearRoute between the calls; "rpc_us" is the GetLineInformation call of the same run.
// - BM_ReadWord: one read word of the trigger bridge through the SMBus host driver
//   (IOCTL_SMBHOST_TRANSFER), timed before the service holds the device; "bus_us" is the time the
//   machine model keeps the bus busy for it, "x_bus" = time / bus time.
// different_cores:0 runs qorsys, the service and the bare server on this process's CPU (run the
// bench under "taskset -c 0"), different_cores:1 on the next CPU. QOR_BENCH_POLL_INTERVAL=N
// boots the root with the SMBus host driver's "PollInterval" set to N microseconds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qormachine/machine.h"
#include "qorpxi/pxisa_chassistrig.h"
#include "qorpxi/smbhost_ioctl.h"
#include "qortest/loopback_baseline.h"
#include "qortest/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace raw = qor::svc::test;

std::string g_root;
uint16_t g_port = 0;
std::string g_request;  // the bytes the DLL sends for the GetLineInformation call
pid_t g_bare = -1;      // the bare server's process
uint16_t g_bare_port = 0;
double g_read_word_ns = 0;
double g_bus_us = 0;

struct Api {
    decltype(&PXISA_ChassisTrig_OpenChassis) open = nullptr;
    decltype(&PXISA_ChassisTrig_SetReservation) reserve = nullptr;
    decltype(&PXISA_ChassisTrig_SetRoute) route = nullptr;
    decltype(&PXISA_ChassisTrig_ClearRoute) clear_route = nullptr;
    decltype(&PXISA_ChassisTrig_GetLineInformation) line_info = nullptr;
} g_api;
int32_t g_handle = -1;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Every thread of every process whose environment names this root (qorsys and the service), and
// the bare server, on `cpu`.
void pin_system(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const std::string mark = "QORPXI_ROOT=" + g_root;
    std::vector<pid_t> pids = {g_bare};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const pid_t pid = std::atoi(name.c_str());
        if (pid == ::getpid()) continue;
        std::ifstream env(entry.path() / "environ", std::ios::binary);
        std::string item;
        while (std::getline(env, item, '\0'))
            if (item == mark) {
                pids.push_back(pid);
                break;
            }
    }
    for (pid_t pid : pids) {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
            ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
    }
}

int this_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) return i;
    return 0;
}

void place(const benchmark::State& state) {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    const int mine = this_cpu();
    pin_system(state.range(0) == 1 && cpus > 1 ? (mine + 1) % cpus : mine);
}

// The time the machine model keeps the bus busy for a read word of the bridge's register 0x1C,
// stepped on a virtual clock in 1 us steps with no waits of a driver in it.
double modelled_read_word_bus_us() {
    auto file = qor::machine::machine_file("kqv20");
    if (!file) return 0;
    auto machine = qor::machine::Machine::load_file(*file);
    if (!machine) return 0;
    uint64_t now = 1'000'000'000;
    machine->set_clock([&now] { return now; });
    const uint16_t base = 0x400;
    machine->port_write(base + 0x04, 1, 0x59);  // the bridge, read
    machine->port_write(base + 0x03, 1, 0x1C);
    machine->port_write(base + 0x02, 1, 0x4C);  // start, word data
    const uint64_t start = now;
    while (machine->smbus_busy() && now - start < 1'000'000'000) now += 1000;
    return double(now - start) / 1000.0;
}

void measure_read_word() {
    HANDLE dev = CreateFileA("\\\\.\\klnsmbusW0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (dev == INVALID_HANDLE_VALUE) return;
    constexpr int kReads = 300;
    const auto t0 = Clock::now();
    int done = 0;
    for (; done < kReads; ++done) {
        SMBHOST_REQUEST r{};
        r.protocol = SMBHOST_READ_WORD;
        r.address = 0x58;
        r.command = 0x1C;
        DWORD n = 0;
        if (!DeviceIoControl(dev, IOCTL_SMBHOST_TRANSFER, &r, sizeof r, &r, sizeof r, &n, nullptr)) break;
    }
    if (done == kReads) g_read_word_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kReads;
    CloseHandle(dev);
}

bool boot() {
    char tmpl[] = "/tmp/qor-trigpath-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_root = tmpl;
    qor::base::set_root(g_root);
    ::setenv("QORPXI_ROOT", g_root.c_str(), 1);
    if (!sh(std::string(QOR_SETUP_PATH) + " -q --root " + g_root + " --machine kqv20 >/dev/null")) return false;
    g_port = raw::free_port();
    HKEY key = nullptr;
    const DWORD port = g_port;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    RegCloseKey(key);
    if (const char* poll = std::getenv("QOR_BENCH_POLL_INTERVAL")) {
        const DWORD us = static_cast<DWORD>(std::atoi(poll));
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\smbhost64\\Parameters", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        RegSetValueExA(key, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&us), sizeof us);
        RegCloseKey(key);
    }
    if (!sh(std::string(QORSYS_PATH) + " --root " + g_root + " --detach")) return false;
    measure_read_word();
    const std::string service = g_root + "/drive_c/Windows/System32/QORPXITrigMgrSvc.exe";
    if (!sh(service + " /install") || !sh(service + " /start")) return false;

    HMODULE dll = LoadLibraryA("C:\\Windows\\System32\\QORPXITrigMgr.dll");
    if (!dll) return false;
    g_api.open = reinterpret_cast<decltype(g_api.open)>(GetProcAddress(dll, "PXISA_ChassisTrig_OpenChassis"));
    g_api.reserve = reinterpret_cast<decltype(g_api.reserve)>(GetProcAddress(dll, "PXISA_ChassisTrig_SetReservation"));
    g_api.route = reinterpret_cast<decltype(g_api.route)>(GetProcAddress(dll, "PXISA_ChassisTrig_SetRoute"));
    g_api.clear_route =
        reinterpret_cast<decltype(g_api.clear_route)>(GetProcAddress(dll, "PXISA_ChassisTrig_ClearRoute"));
    g_api.line_info =
        reinterpret_cast<decltype(g_api.line_info)>(GetProcAddress(dll, "PXISA_ChassisTrig_GetLineInformation"));
    if (!g_api.open || !g_api.reserve || !g_api.route || !g_api.clear_route || !g_api.line_info) return false;
    // The port opens after the service's start-up scan.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (g_api.open(1, "bench", &g_handle) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (g_handle < 0) return false;
    return g_api.reserve(g_handle, 1, 3, 1) == 0 && g_api.reserve(g_handle, 2, 3, 1) == 0;
}

void shut_down() {
    if (g_bare > 0) {
        ::kill(g_bare, SIGTERM);
        ::waitpid(g_bare, nullptr, 0);
    }
    if (g_root.empty()) return;
    sh(std::string(QORSYS_PATH) + " --root " + g_root + " --shutdown >/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

// A bare server in a process of its own: accept, read a request of the known size, write the
// canned reply, close; the listen backlog is the system's largest. Like the service (qorsys
// detaches) it runs in a session of its own: with autogroup scheduling a server in the bench's
// session was woken on one CPU later than the service is, and found the request already there.
bool start_bare_server(std::size_t request_size, const std::string& reply) {
    qor::base::Pipe ready = qor::base::make_pipe();
    if (!ready.read) return false;
    g_bare = ::fork();
    if (g_bare == 0) {
        ready.read.reset();
        ::setsid();
        uint16_t port = 0;
        qor::base::UniqueFd listener = raw::listen_loopback(SOMAXCONN, &port);
        if (!listener || ::write(ready.write.get(), &port, sizeof port) != sizeof port) _exit(1);
        for (;;) {
            qor::base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn) qor::test::answer_exchange(conn.get(), request_size, reply);
        }
    }
    ready.write.reset();
    return ::read(ready.read.get(), &g_bare_port, sizeof g_bare_port) == sizeof g_bare_port;
}

bool line_call() {
    int32_t state = 0, bus = 0, line = 0;
    char owner[PXISA_TRIG_LABEL_BUFFER];
    return g_api.line_info(g_handle, 2, 4, &state, &bus, &line, owner) == 0;
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_ClientCall(benchmark::State& state) {
    place(state);
    // Each of the three takes every place in the turn equally often: what ran just before a call,
    // and so how long the other core has been idle, moves its time by microseconds.
    enum { kLibrary, kRaw, kBare, kKinds };
    Clock::duration spent[kKinds]{};
    int first = 0;
    for (auto _ : state) {
        bool ok = true;
        for (int k = 0; k < kKinds && ok; ++k) {
            const int which = (first + k) % kKinds;
            const auto t0 = Clock::now();
            if (which == kLibrary)
                ok = line_call();
            else
                ok = qor::test::bare_exchange(which == kRaw ? g_port : g_bare_port, g_request) > 0;
            spent[which] += Clock::now() - t0;
        }
        if (!ok) {
            state.SkipWithError("exchange failed");
            break;
        }
        first = (first + 1) % kKinds;
    }
    const Clock::duration library = spent[kLibrary], raw_time = spent[kRaw], bare = spent[kBare];
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && bare.count() > 0) {
        state.counters["library_us"] = us(library) / n;
        state.counters["raw_us"] = us(raw_time) / n;
        state.counters["bare_us"] = us(bare) / n;
        state.counters["ratio"] = double(library.count()) / double(bare.count());
        state.counters["raw_ratio"] = double(raw_time.count()) / double(bare.count());
    }
}
BENCHMARK(BM_ClientCall)->ArgName("different_cores")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

struct LoadResult {
    double calls_per_s = 0;
    double p50_us = 0, p99_us = 0, worst_us = 0;
    long failures = 0;
};

// `clients` processes, each calling `call` back to back for `seconds`; every call's time counts.
template <class Call>
LoadResult load(int clients, double seconds, Call call) {
    std::vector<std::pair<pid_t, qor::base::UniqueFd>> children;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < clients; ++i) {
        qor::base::Pipe out = qor::base::make_pipe();
        const pid_t pid = ::fork();
        if (pid == 0) {
            out.read.reset();
            std::vector<float> times;
            times.reserve(1 << 16);
            long failures = 0;
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (!call()) ++failures;
                times.push_back(static_cast<float>(us(Clock::now() - t0)));
            }
            const long n = static_cast<long>(times.size());
            bool ok = ::write(out.write.get(), &n, sizeof n) == sizeof n &&
                      ::write(out.write.get(), &failures, sizeof failures) == sizeof failures;
            const char* p = reinterpret_cast<const char*>(times.data());
            std::size_t left = times.size() * sizeof(float);
            while (ok && left > 0) {
                const ssize_t w = ::write(out.write.get(), p, left);
                ok = w > 0;
                if (ok) p += w, left -= static_cast<std::size_t>(w);
            }
            _exit(ok ? 0 : 1);
        }
        out.write.reset();
        children.emplace_back(pid, std::move(out.read));
    }
    std::vector<float> all;
    LoadResult r;
    for (auto& [pid, fd] : children) {
        long n = 0, failures = 0;
        if (::read(fd.get(), &n, sizeof n) == sizeof n && ::read(fd.get(), &failures, sizeof failures) == sizeof n) {
            std::vector<float> times(static_cast<std::size_t>(n));
            char* p = reinterpret_cast<char*>(times.data());
            std::size_t left = times.size() * sizeof(float);
            while (left > 0) {
                const ssize_t got = ::read(fd.get(), p, left);
                if (got <= 0) break;
                p += got, left -= static_cast<std::size_t>(got);
            }
            all.insert(all.end(), times.begin(), times.end());
            r.failures += failures;
        } else {
            r.failures += 1;  // a client that reported nothing
        }
        ::waitpid(pid, nullptr, 0);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.calls_per_s = double(all.size()) / elapsed;
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.worst_us = all.back();
    return r;
}

void BM_Concurrent(benchmark::State& state) {
    place(state);
    const int clients = static_cast<int>(state.range(1));
    LoadResult service, bare;
    for (auto _ : state) {
        service = load(clients, 1.0, line_call);
        bare = load(clients, 1.0, [] { return qor::test::bare_exchange(g_bare_port, g_request) > 0; });
    }
    state.counters["calls_per_s"] = service.calls_per_s;
    state.counters["p50_us"] = service.p50_us;
    state.counters["p99_us"] = service.p99_us;
    state.counters["worst_us"] = service.worst_us;
    state.counters["failures"] = double(service.failures);
    state.counters["bare_calls_per_s"] = bare.calls_per_s;
    state.counters["bare_p99_us"] = bare.p99_us;
    state.counters["bare_worst_us"] = bare.worst_us;
    state.counters["bare_failures"] = double(bare.failures);
    state.counters["x_bare"] = service.calls_per_s > 0 ? bare.calls_per_s / service.calls_per_s : 0;
}
BENCHMARK(BM_Concurrent)
    ->ArgNames({"different_cores", "clients"})
    ->ArgsProduct({{0, 1}, {1, 4, 16}})
    ->Iterations(1)
    ->UseRealTime();

void BM_SetRoute(benchmark::State& state) {
    place(state);
    Clock::duration route{}, rpc{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int32_t set = g_api.route(g_handle, 1, 3, 2, 3);
        const auto t1 = Clock::now();
        const int32_t cleared = g_api.clear_route(g_handle, 2, 3);
        const auto t2 = Clock::now();
        const bool ok = line_call();
        const auto t3 = Clock::now();
        if (set != 0 || cleared != 0 || !ok) {
            state.SkipWithError("route failed");
            break;
        }
        route += t1 - t0;
        rpc += t3 - t2;
        (void)t2;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["route_us"] = us(route) / n;
        state.counters["rpc_us"] = us(rpc) / n;
    }
}
BENCHMARK(BM_SetRoute)->ArgName("different_cores")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

void BM_ReadWord(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_read_word_ns);
    state.counters["read_word_us"] = g_read_word_ns / 1000;
    state.counters["bus_us"] = g_bus_us;
    state.counters["x_bus"] = g_bus_us > 0 ? g_read_word_ns / 1000 / g_bus_us : 0;
}
BENCHMARK(BM_ReadWord)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_bus_us = modelled_read_word_bus_us();
    if (!boot()) {
        std::fprintf(stderr, "cannot boot a KQV20 root with the trigger manager service\n");
        shut_down();
        return 1;
    }
    // The bytes the DLL sends for the line call, and the service's reply to them.
    const std::string body = R"({"jsonrpc":"2.0","method":"GetLineInformation","params":[0,"bench",2,4],"id":100})";
    g_request = "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(g_port) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body;
    const std::string reply = raw::round_trip(g_port, g_request);
    if (raw::body_of(reply).empty() || !start_bare_server(g_request.size(), reply)) {
        std::fprintf(stderr, "no reply to stand in for\n");
        shut_down();
        return 1;
    }
    const char* poll = std::getenv("QOR_BENCH_POLL_INTERVAL");
    benchmark::AddCustomContext("smbhost64 PollInterval", poll ? poll : "absent");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shut_down();
    return 0;
}
