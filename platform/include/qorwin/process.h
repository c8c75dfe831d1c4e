// Processes: CreateProcessA, GetExitCodeProcess, TerminateProcess, the current process.
#pragma once

#include "qorwin/basetypes.h"
#include "qorwin/sync.h"

// Starts child processes and lets the caller follow or end them. The caller fills a STARTUPINFOA,
// with cb set to its size, and passes it to CreateProcessA along with the creation flags; a
// PROCESS_INFORMATION comes back. Its hProcess then serves GetExitCodeProcess, TerminateProcess
// and the waits of sync.h.
typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

// After a successful CreateProcessA the caller owns both handles and closes each with CloseHandle.
// Closing them does not end the child. The two ids are plain numbers and are not closed.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Creation flags. A console-less child (CREATE_NO_WINDOW, DETACHED_PROCESS) or one given its own
// standard handles (STARTF_USESTDHANDLES) has its standard streams discarded; otherwise it shares
// ours. Priority classes and the window flags are accepted and have no effect here.
#define DEBUG_PROCESS 0x00000001UL
#define DEBUG_ONLY_THIS_PROCESS 0x00000002UL
#define DETACHED_PROCESS 0x00000008UL
#define CREATE_NEW_CONSOLE 0x00000010UL
#define NORMAL_PRIORITY_CLASS 0x00000020UL
#define IDLE_PRIORITY_CLASS 0x00000040UL
#define HIGH_PRIORITY_CLASS 0x00000080UL
#define CREATE_NEW_PROCESS_GROUP 0x00000200UL
#define CREATE_UNICODE_ENVIRONMENT 0x00000400UL
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000UL
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000UL
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000UL
#define CREATE_DEFAULT_ERROR_MODE 0x04000000UL
#define CREATE_NO_WINDOW 0x08000000UL

// The dwFlags bits say which STARTUPINFOA fields count: this one covers wShowWindow, the next one
// the three hStd handles.
#define STARTF_USESHOWWINDOW 0x00000001UL
#define STARTF_USESTDHANDLES 0x00000100UL
#define SW_HIDE 0
#define SW_SHOWNORMAL 1

#define PROCESS_TERMINATE 0x0001UL
#define PROCESS_QUERY_INFORMATION 0x0400UL

// lpCommandLine is not const, because Windows allows the call to modify the text. Pass a writable
// buffer, not a string literal.
QORWIN_API BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                      DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                                      LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
// Gives STILL_ACTIVE (259) while the process runs. A child that exits with 259 looks the same, so
// wait on the handle to learn that it has ended.
QORWIN_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
QORWIN_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
QORWIN_API HANDLE WINAPI GetCurrentProcess(void);
QORWIN_API DWORD WINAPI GetCurrentProcessId(void);
