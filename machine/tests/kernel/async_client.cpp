// A client process for the asynchronous-facilities tests.
//   async_client map   maps the instrument's register window through \\.\QorAsyncTest, stores
//                      0xC0FFEE00 + i into registers 0 to 3 with plain stores, prints
//                      "mapped ADDRESS REG5" (hex) and waits until it is killed or its input ends
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "asyncdrv_ioctl.h"

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "map") != 0) return 2;
    HANDLE h = CreateFileA("\\\\.\\QorAsyncTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    WindowMapping m{};
    DWORD n = 0;
    if (!DeviceIoControl(h, IOCTL_ASYNC_MAP_WINDOW, nullptr, 0, &m, sizeof(m), &n, nullptr) || n != sizeof(m)) return 4;
    auto* regs = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(m.address));
    for (uint32_t i = 0; i < 4; ++i) regs[i] = 0xC0FFEE00u + i;
    std::printf("mapped %llx %x\n", static_cast<unsigned long long>(m.address), regs[5]);
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof(line), stdin)) {
    }
    return 0;
}
