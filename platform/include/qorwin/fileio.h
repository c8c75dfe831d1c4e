// File and device I/O: CreateFileA, DeviceIoControl, ReadFile, WriteFile, SetFilePointer.
// "\\.\NAME" and "\\?\NAME" open a device through the symbolic links its driver made; other
// names open plain files (drive C: paths under the root, or host paths).
#pragma once

#include "qorwin/basetypes.h"

// Gives a program handle-based access to files and devices, plus two calls that work on paths. The
// constants fill CreateFileA's access, share, disposition and attribute arguments, and the handle
// it returns goes to the read, write, control, position, size and flush calls. A transfer takes
// its position from the handle's file pointer, which SetFilePointer moves, or from an OVERLAPPED
// passed with the call. CreateDirectoryA and MoveFileExA need no handle.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

// These specific rights sit in the low bits and the generic ones in the top bits, so one access
// mask can hold both kinds.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

// A disposition is a number, not a bit mask: CREATE_NEW | CREATE_ALWAYS is 1 | 2 = 3, which means
// OPEN_EXISTING.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// Flags share dwFlagsAndAttributes with the attributes above. Their values equal GENERIC_READ,
// GENERIC_WRITE and GENERIC_EXECUTE, so a flag passed in the access argument compiles and asks for
// something else.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// 0xFFFFFFFF is also a valid low half of a position, such as 0x1FFFFFFFF. A caller that uses the
// high half must clear the last error before the call and check it afterwards.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define MOVEFILE_REPLACE_EXISTING 0x00000001

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // The position is OffsetHigh * 2^32 + Offset, so 5 GiB (0x140000000) is OffsetHigh 1 and
    // Offset 0x40000000. Pointer overlays the same storage, so set one form or the other.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// I/O is synchronous. An OVERLAPPED, where given, supplies the file position of a read or write.
QORWIN_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
QORWIN_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped);
QORWIN_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED lpOverlapped);
QORWIN_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// With a high part, the two halves form one signed 64-bit distance: moving back one byte needs -1
// in both. With a null high pointer, lDistanceToMove alone is the signed distance.
QORWIN_API DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                       DWORD dwMoveMethod);
// Returns the low 32 bits of the size. INVALID_FILE_SIZE can also be a real low half, so the last
// error decides.
QORWIN_API DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
QORWIN_API BOOL WINAPI FlushFileBuffers(HANDLE hFile);
QORWIN_API BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
QORWIN_API BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
