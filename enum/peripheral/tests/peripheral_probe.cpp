// peripheral_probe DLL COMMAND...: loads the peripheral enumeration DLL as an application does
// and runs the commands in order in this one process, one output line each:
//   bind plain|decorated|ordinal     which exports the later commands call   -> "0 ok"
//   count VENDOR MODEL               GetCount          -> "<status> <count>"
//   name VENDOR MODEL INDEX          GetName           -> "<status> <name> <resource>"
//   info MODULE ATTRIBUTE            GetInformation    -> "<status> <value>"
// Outputs start as sentinels (3735928559, "untouched"), so what a call leaves alone shows.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qorpxi/pxisa_peripheral.h"
#include "qortest/probe_main.h"

namespace {

struct Exports {
    PFN_PXISA_PeripheralModule_GetCount count;
    PFN_PXISA_PeripheralModule_GetName name;
    PFN_PXISA_PeripheralModule_GetInformation info;
};

Exports bind(HMODULE dll, const char* how) {
    if (std::strcmp(how, "decorated") == 0)
        return {reinterpret_cast<PFN_PXISA_PeripheralModule_GetCount>(GetProcAddress(dll, "_QOR_pm_GetCount@12")),
                reinterpret_cast<PFN_PXISA_PeripheralModule_GetName>(GetProcAddress(dll, "_QOR_pm_GetName@20")),
                reinterpret_cast<PFN_PXISA_PeripheralModule_GetInformation>(
                    GetProcAddress(dll, "_QOR_pm_GetInformation@16"))};
    if (std::strcmp(how, "ordinal") == 0) {
        // Each routine has two ordinals; both must reach it.
        if (GetProcAddress(dll, MAKEINTRESOURCEA(301)) != GetProcAddress(dll, MAKEINTRESOURCEA(304)) ||
            GetProcAddress(dll, MAKEINTRESOURCEA(302)) != GetProcAddress(dll, MAKEINTRESOURCEA(306)) ||
            GetProcAddress(dll, MAKEINTRESOURCEA(303)) != GetProcAddress(dll, MAKEINTRESOURCEA(305)))
            return {};
        return {
            reinterpret_cast<PFN_PXISA_PeripheralModule_GetCount>(GetProcAddress(dll, MAKEINTRESOURCEA(301))),
            reinterpret_cast<PFN_PXISA_PeripheralModule_GetName>(GetProcAddress(dll, MAKEINTRESOURCEA(302))),
            reinterpret_cast<PFN_PXISA_PeripheralModule_GetInformation>(GetProcAddress(dll, MAKEINTRESOURCEA(303)))};
    }
    return {
        reinterpret_cast<PFN_PXISA_PeripheralModule_GetCount>(GetProcAddress(dll, "PXISA_PeripheralModule_GetCount")),
        reinterpret_cast<PFN_PXISA_PeripheralModule_GetName>(GetProcAddress(dll, "PXISA_PeripheralModule_GetName")),
        reinterpret_cast<PFN_PXISA_PeripheralModule_GetInformation>(
            GetProcAddress(dll, "PXISA_PeripheralModule_GetInformation"))};
}

}  // namespace

int main(int argc, char** argv) {
    HMODULE dll = qortest::load_probe_dll(argc, argv);
    if (!dll) return 2;
    Exports e = bind(dll, "plain");
    for (int i = 2; i < argc;) {
        const char* cmd = argv[i];
        auto has = [&](int n) { return i + n < argc; };
        if (std::strcmp(cmd, "bind") == 0 && has(1)) {
            e = bind(dll, argv[i + 1]);
            if (!e.count || !e.name || !e.info) return 3;
            std::printf("0 ok\n");
            i += 2;
        } else if (std::strcmp(cmd, "count") == 0 && has(2)) {
            uint32_t count = 0xDEADBEEF;
            const int32_t st = e.count(argv[i + 1], argv[i + 2], &count);
            std::printf("%d %u\n", st, count);
            i += 3;
        } else if (std::strcmp(cmd, "name") == 0 && has(3)) {
            char name[256] = "untouched", resource[256] = "untouched";
            const int32_t st = e.name(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]), name, resource);
            std::printf("%d %s %s\n", st, name, resource);
            i += 4;
        } else if (std::strcmp(cmd, "info") == 0 && has(2)) {
            uint32_t value = 0xDEADBEEF;
            const int32_t st = e.info(argv[i + 1], nullptr, std::atoi(argv[i + 2]), &value);
            std::printf("%d %u\n", st, value);
            i += 3;
        } else {
            return 2;
        }
    }
    FreeLibrary(dll);
    return 0;
}
