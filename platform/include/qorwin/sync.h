// Events, mutexes, waits, wait registration, threads, time.
#pragma once

#include "qorwin/basetypes.h"

// ---- Security descriptors: just enough to say "every account may open this object".
// A present DACL that is null grants every account; every process of a root runs as the root's
// owner, so here that means every process of the root, and no other account reaches the object.
typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
// Just the header of an access list; its entries would follow it in memory. AclSize is in bytes.
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    // Holds the SE_ bits. SE_DACL_PRESENT tells a null Dacl that was set on purpose, which grants
    // everyone, from one that was not set.
    SECURITY_DESCRIPTOR_CONTROL Control;
    PVOID Owner;
    PVOID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;
typedef PVOID PSECURITY_DESCRIPTOR;

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008

QORWIN_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
// Call InitializeSecurityDescriptor on the same memory first. TRUE for bDaclPresent with a null
// pDacl gives the open-to-everyone case; FALSE for bDaclPresent means there is no DACL, whatever
// pDacl holds.
QORWIN_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                                 PACL pDacl, BOOL bDaclDefaulted);

// ---- Access rights accepted by the open and create calls.
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000UL
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL
#endif
#define MUTEX_MODIFY_STATE 0x0001UL
// 0x000F0000 | 0x00100000 | 0x1 = 0x1F0001. EVENT_ALL_ACCESS below differs in its low bits and
// comes to 0x1F0003.
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1UL)
#define EVENT_MODIFY_STATE 0x0002UL
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3UL)

#ifndef STILL_ACTIVE
// The exit code reported for a process or thread that is still running; one that really ends with
// 259 cannot be told apart by its code.
#define STILL_ACTIVE 259UL
#endif

// ---- Events and mutexes. Named ones ("Global\", "Local\" or bare names, all one machine-wide
// namespace per system root) are shared by every process of the root.
QORWIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCSTR lpName);
QORWIN_API HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
QORWIN_API BOOL WINAPI SetEvent(HANDLE hEvent);
QORWIN_API BOOL WINAPI ResetEvent(HANDLE hEvent);

// If the named mutex already exists, the call opens it, bInitialOwner has no effect and the last
// error is ERROR_ALREADY_EXISTS. A caller that asked for ownership must check that before assuming
// it holds the mutex.
QORWIN_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
QORWIN_API HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
// Must be called by the owning thread, once for each successful wait, since a mutex can be taken
// repeatedly by its owner.
QORWIN_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// ---- Waits.
QORWIN_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// TimerOrWaitFired is TRUE when the timeout elapsed and FALSE when the object was signaled.
typedef VOID(CALLBACK* WAITORTIMERCALLBACK)(PVOID lpParameter, BOOLEAN TimerOrWaitFired);

#define WT_EXECUTEDEFAULT 0x00000000UL
#define WT_EXECUTEINIOTHREAD 0x00000001UL
#define WT_EXECUTEINWAITTHREAD 0x00000004UL
// Without this flag the wait is armed again after each callback, so an object that stays signaled,
// such as a manual-reset event, calls back repeatedly.
#define WT_EXECUTEONLYONCE 0x00000008UL
#define WT_EXECUTELONGFUNCTION 0x00000010UL
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080UL

QORWIN_API BOOL WINAPI RegisterWaitForSingleObject(PHANDLE phNewWaitObject, HANDLE hObject,
                                                   WAITORTIMERCALLBACK Callback, PVOID Context, ULONG dwMilliseconds,
                                                   ULONG dwFlags);
QORWIN_API BOOL WINAPI UnregisterWait(HANDLE WaitHandle);
// INVALID_HANDLE_VALUE as CompletionEvent makes the call wait for running callbacks to finish.
// Doing that inside the callback itself would deadlock.
QORWIN_API BOOL WINAPI UnregisterWaitEx(HANDLE WaitHandle, HANDLE CompletionEvent);

// ---- Threads.
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004UL
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000UL

QORWIN_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                                      LPDWORD lpThreadId);
QORWIN_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Returns a pseudo handle that means the calling thread wherever it is used, so passing it to
// another thread does not identify this one.
QORWIN_API HANDLE WINAPI GetCurrentThread(void);
QORWIN_API DWORD WINAPI GetCurrentThreadId(void);
QORWIN_API VOID WINAPI Sleep(DWORD dwMilliseconds);

// ---- Time.
QORWIN_API DWORD WINAPI GetTickCount(void);
QORWIN_API ULONGLONG WINAPI GetTickCount64(void);
QORWIN_API VOID WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
QORWIN_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Counts per second: elapsed seconds are the difference of two QueryPerformanceCounter readings
// divided by this.
QORWIN_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
