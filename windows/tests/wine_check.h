// The small check vocabulary of the programs that run under Wine: each check prints its outcome;
// the program exits 1 when any failed.
#pragma once

#include <windows.h>

#include <stdio.h>

inline int g_failures = 0;

inline void check(bool ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++g_failures;
}

// A function of a loaded module, found through its PE export table.
template <typename Fn>
Fn export_of(HMODULE module, const char* name) {
    Fn fn = module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
    if (!fn) {
        printf("FAILED: %s not exported\n", name);
        ++g_failures;
    }
    return fn;
}
