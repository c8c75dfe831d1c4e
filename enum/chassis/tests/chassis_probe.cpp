// chassis_probe DLL COMMAND...: loads the chassis enumeration DLL as an application does and
// runs each command in order in this one process, printing "<status> <value>" per command.
//   count VENDOR MODEL                  PXISA_Chassis_GetCount
//   bus VENDOR MODEL ROOT CHASSIS       PXISA_Chassis_GetPCIRootBusNumber
//   shell COMMAND                       runs a command line between calls; prints "0 <exit status>"
// The value starts as 3735928559 (0xDEADBEEF), so an untouched output shows.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qorpxi/pxisa_chassis.h"
#include "qortest/probe_main.h"

int main(int argc, char** argv) {
    HMODULE dll = qortest::load_probe_dll(argc, argv);
    if (!dll) return 2;
    auto count = reinterpret_cast<PFN_PXISA_Chassis_GetCount>(GetProcAddress(dll, "PXISA_Chassis_GetCount"));
    auto bus = reinterpret_cast<PFN_PXISA_Chassis_GetPCIRootBusNumber>(
        GetProcAddress(dll, "PXISA_Chassis_GetPCIRootBusNumber"));
    if (!count || !bus) return 2;
    for (int i = 2; i < argc;) {
        uint32_t value = 0xDEADBEEF;
        int32_t status = 0;
        if (std::strcmp(argv[i], "count") == 0 && i + 2 < argc) {
            status = count(argv[i + 1], argv[i + 2], &value);
            i += 3;
        } else if (std::strcmp(argv[i], "bus") == 0 && i + 4 < argc) {
            status = bus(argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]), std::atoi(argv[i + 4]), &value);
            i += 5;
        } else if (std::strcmp(argv[i], "shell") == 0 && i + 1 < argc) {
            value = uint32_t(std::system(argv[i + 1]));
            i += 2;
        } else {
            return 2;
        }
        std::printf("%d %u\n", status, value);
    }
    FreeLibrary(dll);
    return 0;
}
