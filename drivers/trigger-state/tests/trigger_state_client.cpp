// A client process of the trigger state driver for the tests:
//   trigger_state_client write INDEX STAMP COUNT
// stores COUNT records at INDEX, each filled whole with one stamp byte (STAMP, STAMP+1, ... skipping
// 0), with garbage in the header words; exits 0 when every store succeeded.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qorpxi/trigmgr_table.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "write") != 0) {
        std::fprintf(stderr, "usage: trigger_state_client write INDEX STAMP COUNT\n");
        return 2;
    }
    int index = std::atoi(argv[2]);
    int stamp = std::atoi(argv[3]);
    int count = std::atoi(argv[4]);
    HANDLE h = CreateFileA("\\\\.\\QORTMDRVSYS", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "open failed: %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    static TrigMgrInfo table;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        std::memset(&table, 0xA5, sizeof(table));
        table.nTotalClient = 77;
        table.gs_vtChassiSize = 5;
        table.nWriteIndex = index;
        uint8_t s = uint8_t((stamp + i) % 255 + 1);
        std::memset(&table.chassis[index], s, sizeof(TrigChassisInfo));
        DWORD n = 0xdeadbeef;
        if (!DeviceIoControl(h, IOCTL_TRIGMGR_WRITE_CHASSIS, &table, sizeof(table), &table, sizeof(table), &n,
                             nullptr) ||
            n != 0)
            ++failures;
    }
    CloseHandle(h);
    if (failures) std::fprintf(stderr, "%d stores failed\n", failures);
    return failures ? 1 : 0;
}
