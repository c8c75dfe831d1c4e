// GetProcAddress and a repeated LoadLibraryA/FreeLibrary of a loaded module, each against the bare
// dynamic-linker call it stands on (dlsym, dlopen/dlclose), in the same run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <windows.h>

namespace {

void BM_dlsym(benchmark::State& state) {
    void* dl = ::dlopen(QOR_MODTEST_A, RTLD_NOW | RTLD_LOCAL);
    for (auto _ : state) benchmark::DoNotOptimize(::dlsym(dl, "QorModTestAdd"));
    ::dlclose(dl);
}
BENCHMARK(BM_dlsym);

void BM_GetProcAddress(benchmark::State& state) {
    HMODULE h = LoadLibraryA(QOR_MODTEST_A);
    if (!h) state.SkipWithError("LoadLibraryA failed");
    for (auto _ : state) benchmark::DoNotOptimize(GetProcAddress(h, "QorModTestAdd"));
    FreeLibrary(h);
}
BENCHMARK(BM_GetProcAddress);

void BM_dlopen_loaded(benchmark::State& state) {
    void* keep = ::dlopen(QOR_MODTEST_A, RTLD_NOW | RTLD_LOCAL);
    for (auto _ : state) ::dlclose(::dlopen(QOR_MODTEST_A, RTLD_NOW | RTLD_LOCAL));
    ::dlclose(keep);
}
BENCHMARK(BM_dlopen_loaded);

void BM_LoadLibrary_loaded(benchmark::State& state) {
    HMODULE keep = LoadLibraryA(QOR_MODTEST_A);
    if (!keep) state.SkipWithError("LoadLibraryA failed");
    for (auto _ : state) FreeLibrary(LoadLibraryA(QOR_MODTEST_A));
    FreeLibrary(keep);
}
BENCHMARK(BM_LoadLibrary_loaded);

}  // namespace

BENCHMARK_MAIN();
