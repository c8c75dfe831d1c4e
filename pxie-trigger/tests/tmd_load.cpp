// Loads a DLL twice and unloads it, as an application would: tmd_load WINDOWS-PATH. Exits 0 when
// both loads succeeded and the module exports OpenChassis.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HMODULE first = LoadLibraryA(argv[1]);
    HMODULE second = LoadLibraryA(argv[1]);
    if (!first || second != first) {
        std::printf("load failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    bool bound = GetProcAddress(first, "PXISA_ChassisTrig_OpenChassis") != nullptr;
    FreeLibrary(second);
    FreeLibrary(first);
    std::printf("loaded\n");
    return bound ? 0 : 1;
}
