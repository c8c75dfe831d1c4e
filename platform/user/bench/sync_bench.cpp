// Named mutex acquire and release through the Win32 calls, against the bare robust
// process-shared pthread mutex they are built on. Reports the ratio.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <windows.h>

#include <time.h>
#include <filesystem>
#include <string>

#include "qorbase/root.h"

namespace {

struct Root {
    std::string path;
    Root() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qorsyncbench.XXXXXX").string();
        if (mkdtemp(tmpl.data())) path = tmpl;
        qor::base::set_root(path);
    }
    ~Root() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The lock the named mutex is built on, as the named mutex makes it.
void init_bare(pthread_mutex_t* m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

void BM_BarePthreadRobustShared(benchmark::State& state) {
    pthread_mutex_t m;
    init_bare(&m);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
}
BENCHMARK(BM_BarePthreadRobustShared);

// Argument: the wait's time-out (INFINITE takes the blocking lock, a finite one the timed lock).
void BM_NamedMutexWaitRelease(benchmark::State& state) {
    Root root;
    DWORD timeout = DWORD(state.range(0));
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\bench-mutex");
    if (!m) {
        state.SkipWithError("CreateMutexA failed");
        return;
    }
    for (auto _ : state) {
        WaitForSingleObject(m, timeout);
        ReleaseMutex(m);
    }
    CloseHandle(m);
}
BENCHMARK(BM_NamedMutexWaitRelease)->Arg(int64_t(INFINITE))->Arg(1000);

// The calling thread's CPU time: on a busy machine the wall clock also counts other processes'
// turns, which would blur the ratio.
double thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Times both loops in one run and prints how many times the bare lock the Win32 path costs. The
// loops take turns in short rounds, so that a busy machine weighs on both alike.
void report_ratio() {
    constexpr int kRounds = 40;
    constexpr int kIters = 50000;
    pthread_mutex_t bare;
    init_bare(&bare);
    Root root;
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\bench-ratio");
    double bare_total = 0, named_total = 0;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = thread_cpu_ns();
        for (int i = 0; i < kIters; ++i) {
            pthread_mutex_lock(&bare);
            pthread_mutex_unlock(&bare);
        }
        double t1 = thread_cpu_ns();
        for (int i = 0; i < kIters; ++i) {
            WaitForSingleObject(m, INFINITE);
            ReleaseMutex(m);
        }
        bare_total += t1 - t0;
        named_total += thread_cpu_ns() - t1;
    }
    CloseHandle(m);
    pthread_mutex_destroy(&bare);
    double bare_ns = bare_total / (double(kRounds) * kIters);
    double named_ns = named_total / (double(kRounds) * kIters);
    printf(
        "named mutex wait+release %.1f ns, bare robust pthread lock+unlock %.1f ns (thread CPU time), "
        "ratio %.2f\n",
        named_ns, bare_ns, named_ns / bare_ns);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    report_ratio();
    benchmark::Shutdown();
    return 0;
}
