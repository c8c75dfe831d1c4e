// System information: folders, GetVersion, IsWow64Process, GetSystemWow64DirectoryA.
#pragma once

#include "qorwin/basetypes.h"

// Reports the system's folders and version, and whether a process runs under WOW64.
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

// The caller sets dwOSVersionInfoSize before GetVersionExA, because the size tells the call which
// of the two structures it was given.
typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

// Begins with the same six members as OSVERSIONINFOA, so its address can be cast to
// LPOSVERSIONINFOA. The sizes tell them apart: 20 + 128 = 148 bytes for the short form, and 8
// more, 156, for this one.
typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

#define VER_NT_WORKSTATION 0x0000001

QORWIN_API UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
QORWIN_API UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
QORWIN_API UINT WINAPI GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize);
// Packs the version into one number: the major version is in the lowest byte and the minor version
// in the next.
QORWIN_API DWORD WINAPI GetVersion(void);
QORWIN_API BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
QORWIN_API BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);
