// GetVersion, GetVersionExA and IsWow64Process: the emulated host is Windows 10 (build 19045).

#include <windows.h>

#include <cstring>

#include "module_common.h"
#include "qorbase/root.h"

namespace {

constexpr DWORD kMajor = 10;
constexpr DWORD kMinor = 0;
constexpr DWORD kBuild = 19045;

// GetCurrentProcess's pseudo handle.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

}  // namespace

using qor::win::guarded;

// Low byte major, next byte minor, build in the high word; the top bit stays clear (NT family).
QORWIN_API DWORD WINAPI GetVersion(void) { return (kBuild << 16) | (kMinor << 8) | kMajor; }

QORWIN_API BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!info) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const DWORD size = info->dwOSVersionInfoSize;
        if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        info->dwMajorVersion = kMajor;
        info->dwMinorVersion = kMinor;
        info->dwBuildNumber = kBuild;
        info->dwPlatformId = VER_PLATFORM_WIN32_NT;
        std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
        if (size == sizeof(OSVERSIONINFOEXA)) {
            auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
            ex->wServicePackMajor = 0;
            ex->wServicePackMinor = 0;
            ex->wSuiteMask = 0;
            ex->wProductType = VER_NT_WORKSTATION;
            ex->wReserved = 0;
        }
        return TRUE;
    });
}

// Only the calling process can be asked: other process handles carry no bitness here.
QORWIN_API BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!Wow64Process) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (hProcess != kCurrentProcess) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        *Wow64Process = qor::base::process_is_wow64() ? TRUE : FALSE;
        return TRUE;
    });
}
