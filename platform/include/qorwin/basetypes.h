// Basic Win32 types, calling conventions and export markers, as the deliverables use them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__)
// On 32-bit x86 a stdcall function removes its own arguments from the stack, so a declaration and
// its definition must agree or the stack pointer ends up wrong. Elsewhere these words expand to
// nothing.
#define WINAPI __attribute__((stdcall))
#define CALLBACK __attribute__((stdcall))
#define __stdcall __attribute__((stdcall))
#define __cdecl __attribute__((cdecl))
#else
#define WINAPI
#define CALLBACK
#define __stdcall
#define __cdecl
#endif
#define APIENTRY WINAPI
#define NTAPI WINAPI

#define DECLSPEC_EXPORT __attribute__((visibility("default")))
// The Windows spelling of export and import as deliverables write it: __declspec(dllexport).
#define __declspec(what) QORWIN_DECLSPEC_##what
// The argument is pasted onto the prefix, so __declspec(dllexport) becomes this name and then the
// visibility attribute. A word without such a macro leaves an unknown identifier.
#define QORWIN_DECLSPEC_dllexport DECLSPEC_EXPORT
#define QORWIN_DECLSPEC_dllimport
// qorwin's own functions: the platform library exports exactly the Win32 subset.
#ifdef __cplusplus
#define QORWIN_API extern "C" DECLSPEC_EXPORT
#else
#define QORWIN_API extern DECLSPEC_EXPORT
#endif

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#ifndef CONST
#define CONST const
#endif
#define VOID void
#define IN
#define OUT
#define OPTIONAL

typedef int BOOL;
// BOOLEAN takes one byte and BOOL four, so swapping them changes structure layouts.
typedef unsigned char BYTE, UCHAR, BOOLEAN;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef UCHAR* PUCHAR;
typedef unsigned short WORD, USHORT;
typedef WORD* PWORD;
typedef USHORT* PUSHORT;
// Built on int because long has 64 bits on 64-bit Linux.
typedef unsigned int UINT, ULONG, DWORD;  // LONG and DWORD are 32 bits on every Windows
typedef int INT, LONG;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef int64_t LONGLONG, LONG64, INT64;
typedef uint64_t ULONGLONG, ULONG64, UINT64, DWORD64, DWORDLONG;
typedef intptr_t INT_PTR, LONG_PTR;
// These follow the pointer width, 4 or 8 bytes, and can hold a pointer where DWORD would cut it.
typedef uintptr_t UINT_PTR, ULONG_PTR, DWORD_PTR, SIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef LONG_PTR SSIZE_T;
typedef char CHAR, CCHAR;
typedef CHAR* PCHAR;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
// wchar_t normally has 32 bits on Linux, so an L"..." literal does not fit this type.
typedef uint16_t WCHAR;  // UTF-16 code unit, as on Windows
typedef WCHAR* PWCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// All of these are plain void pointers, so the compiler does not notice one kind passed for
// another.
typedef HANDLE HMODULE, HINSTANCE, HLOCAL, HWND;
typedef LONG HRESULT;
typedef DWORD ACCESS_MASK;
typedef DWORD LCID;
typedef WORD LANGID;

// LowPart comes first, which matches QuadPart on little-endian machines: HighPart 1 and LowPart 2
// read as 4294967298.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;
#ifdef __cplusplus
#define REFGUID const GUID&
#else
#define REFGUID const GUID*
#endif

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// Has all bits set and is not null, so a null test does not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The low part comes first: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
// Widening b to DWORD before the shift keeps a high half of 0x8000 or more from shifting into the
// sign bit of an int.
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
