// A client process of the instrument driver, as the VISA plug-in uses it, for the tests.
//   qorpxi_client map PATH hold|exit   maps the registers window of the channel at PATH, stores
//       0x5A5A0000 + i into registers 0 to 3 with plain stores, prints "mapped ADDRESS LENGTH"
//       (hex); "hold" then waits until its input ends or it is killed, "exit" exits at once
//       without unmapping or closing
//   qorpxi_client unmap PATH ADDRESS   asks for the unmapping of ADDRESS (hex); prints "ok" or
//       "error N" with the Win32 error
//   qorpxi_client map-sizes PATH      (32-bit builds) maps with a 16-byte buffer, then an 8-byte
//       one; prints "16:error N" or "16:ok", then "8:ADDRESS LENGTH" and unmaps
//   qorpxi_client stream PATH        reads 65,536 bytes of the stream channel at PATH and writes
//       65,536 (byte i is i * 131 + 7); prints "read N consistent" (each byte the source's next)
//       or "read N broken at I", "wrote N", and "segment 1" when its I/O segment is mapped
// Exit code 0 when the steps ran, 2 for a bad command line, 3 when the channel cannot be opened.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qorpxi/qorpxi_ioctl.h"

namespace {

HANDLE open_channel(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

int map(HANDLE h, bool hold) {
    QORPXI_MAPPING64 m;
    std::memset(&m, 0xEF, sizeof(m));
    DWORD n = 0;
    if (!DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr)) {
        std::printf("error %u\n", unsigned(GetLastError()));
        return 0;
    }
    auto* regs = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(m.address));
    for (uint32_t i = 0; i < 4; ++i) regs[i] = 0x5A5A0000u + i;
    std::printf("mapped %" PRIx64 " %x\n", m.address, m.length);
    std::fflush(stdout);
    if (!hold) std::_Exit(0);
    char line[16];
    while (std::fgets(line, sizeof(line), stdin)) {
    }
    return 0;
}

int unmap(HANDLE h, uint64_t address) {
    DWORD n = 0;
    BOOL ok;
    if (sizeof(void*) == 4) {
        uint32_t a = uint32_t(address);
        ok = DeviceIoControl(h, IOCTL_QORPXI_UNMAP_BAR, &a, sizeof(a), nullptr, 0, &n, nullptr);
    } else {
        ok = DeviceIoControl(h, IOCTL_QORPXI_UNMAP_BAR, &address, sizeof(address), nullptr, 0, &n, nullptr);
    }
    if (ok)
        std::printf("ok\n");
    else
        std::printf("error %u\n", unsigned(GetLastError()));
    return 0;
}

int map_sizes(HANDLE h) {
    QORPXI_MAPPING64 wide;
    DWORD n = 0;
    if (DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &wide, sizeof(wide), &n, nullptr))
        std::printf("16:ok\n");
    else
        std::printf("16:error %u\n", unsigned(GetLastError()));
    QORPXI_MAPPING32 narrow;
    if (!DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &narrow, sizeof(narrow), &n, nullptr)) {
        std::printf("8:error %u\n", unsigned(GetLastError()));
        return 0;
    }
    auto* regs = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(narrow.address));
    regs[2] = 0x32323232u;
    std::printf("8:%x %x %u\n", narrow.address, narrow.length, unsigned(n));
    return unmap(h, narrow.address);
}

int stream(HANDLE h) {
    std::vector<unsigned char> buf(65536, 0xEF);
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), DWORD(buf.size()), &n, nullptr)) {
        std::printf("read error %u\n", unsigned(GetLastError()));
        return 0;
    }
    DWORD broken = n;
    for (DWORD i = 1; i < n && broken == n; ++i)
        if (buf[i] != (buf[i - 1] + 1) % 251) broken = i;
    if (broken == n)
        std::printf("read %u consistent\n", unsigned(n));
    else
        std::printf("read %u broken at %u\n", unsigned(n), unsigned(broken));
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 131 + 7);
    if (WriteFile(h, buf.data(), DWORD(buf.size()), &n, nullptr))
        std::printf("wrote %u\n", unsigned(n));
    else
        std::printf("write error %u\n", unsigned(GetLastError()));
    std::ifstream maps("/proc/self/maps");
    int segments = 0;
    for (std::string line; std::getline(maps, line);) segments += line.find("qor-io-segment") != std::string::npos;
    std::printf("segment %d\n", segments);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    HANDLE h = open_channel(argv[2]);
    if (h == INVALID_HANDLE_VALUE) return 3;
    if (!std::strcmp(argv[1], "map") && argc == 4) return map(h, !std::strcmp(argv[3], "hold"));
    if (!std::strcmp(argv[1], "unmap") && argc == 4) return unmap(h, std::strtoull(argv[3], nullptr, 16));
    if (!std::strcmp(argv[1], "map-sizes")) return map_sizes(h);
    if (!std::strcmp(argv[1], "stream")) return stream(h);
    return 2;
}
