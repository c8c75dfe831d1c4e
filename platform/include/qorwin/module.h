// Module loading: LoadLibraryA, GetProcAddress, FreeLibrary, GetModuleHandleA, SetDllDirectoryA.
#pragma once

#include "qorwin/basetypes.h"

// A module handle is the address at which the module's image (its ELF header) is mapped, as a
// Windows HMODULE is the image base.
// void(void) rather than Windows' INT_PTR(void): GCC lets that type be cast to any function type
// without -Wcast-function-type, so callers cast GetProcAddress's result as Windows code does.
typedef void(WINAPI* FARPROC)(void);
typedef void(WINAPI* PROC)(void);

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

QORWIN_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
QORWIN_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// An ordinal where a name is expected (GetProcAddress): the number in the low word of the pointer.
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
QORWIN_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
QORWIN_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
QORWIN_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
QORWIN_API BOOL WINAPI SetDllDirectoryA(LPCSTR lpPathName);
