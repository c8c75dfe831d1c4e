// The start of every probe program (a test's stand-in for an application): "PROBE DLL COMMAND...".
#pragma once

#include <windows.h>

#include <cstdio>

namespace qortest {

// The DLL named by argv[1], loaded as an application loads it; nullptr when none is named or it
// does not load (the reason printed as "load failed <error>").
inline HMODULE load_probe_dll(int argc, char** argv) {
    if (argc < 2) return nullptr;
    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll) std::printf("load failed %lu\n", static_cast<unsigned long>(GetLastError()));
    return dll;
}

}  // namespace qortest
