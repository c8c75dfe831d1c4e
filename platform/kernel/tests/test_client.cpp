// A client process for the kernel host tests.
//   test_client pend        opens \\.\QorTest, prints "ready", then waits in a pending request
//   test_client echo N      N echo requests of varying sizes, each checked; exit 0 when all match
//   test_client many        opens handles until one fails; exit 0 when that open failed with
//                           ERROR_TOO_MANY_OPEN_FILES and the first handle still works, for a
//                           4 KiB write and read too (no descriptor is left for a shared segment)
//   test_client hold NAME   takes the named mutex NAME, prints "ready", then waits in a request
//                           until the driver's signal (or 30 kernel seconds)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qortest/testdrv_ioctl.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HANDLE h = CreateFileA("\\\\.\\QorTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "open failed: %u\n", GetLastError());
        return 3;
    }
    if (std::strcmp(argv[1], "many") == 0) {
        std::vector<HANDLE> more;
        HANDLE next;
        while ((next = CreateFileA("\\\\.\\QorTest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) !=
               INVALID_HANDLE_VALUE)
            more.push_back(next);
        const DWORD error = GetLastError();
        char in[4] = "abc", out[4] = {};
        DWORD n = 0;
        const bool works = DeviceIoControl(h, IOCTL_TEST_ECHO, in, 4, out, 4, &n, nullptr) && n == 4;
        // A transfer large enough for a shared segment, which cannot be made now: the frames carry it.
        std::vector<char> big(4096), back(4096);
        for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 1);
        const bool large = WriteFile(h, big.data(), 4096, &n, nullptr) && n == 4096 &&
                           SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 &&
                           ReadFile(h, back.data(), 4096, &n, nullptr) && n == 4096 && back == big;
        // Given back before the exit, which needs descriptors of its own (the sanitizers' report).
        for (HANDLE m : more) CloseHandle(m);
        return error != ERROR_TOO_MANY_OPEN_FILES ? 9 : !works ? 10 : !large ? 11 : 0;
    }
    if (std::strcmp(argv[1], "pend") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        DWORD n;
        DeviceIoControl(h, IOCTL_TEST_PEND, nullptr, 0, nullptr, 0, &n, nullptr);
        return 4;  // only reached if the request ever completes
    }
    if (std::strcmp(argv[1], "hold") == 0 && argc > 2) {
        HANDLE m = CreateMutexA(nullptr, TRUE, argv[2]);
        if (m == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 8;
        std::printf("ready\n");
        std::fflush(stdout);
        TestWait w{30000};
        DWORD n;
        DeviceIoControl(h, IOCTL_TEST_WAIT, &w, sizeof w, nullptr, 0, &n, nullptr);
        return 0;
    }
    if (std::strcmp(argv[1], "echo") == 0 && argc > 2) {
        int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            DWORD len = DWORD(1 + (i * 37) % 3000);
            std::vector<unsigned char> in(len), out(len + 4, 0xCD);
            for (DWORD k = 0; k < len; ++k) in[k] = (unsigned char)(k * 7 + i);
            DWORD n = 0;
            if (!DeviceIoControl(h, IOCTL_TEST_ECHO, in.data(), len, out.data(), len, &n, nullptr)) return 5;
            if (n != len || std::memcmp(in.data(), out.data(), len) != 0 || out[len] != 0xCD) return 6;
        }
        return CloseHandle(h) ? 0 : 7;
    }
    return 2;
}
