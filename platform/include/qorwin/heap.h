// The process heap: GetProcessHeap and HeapCompact (the C runtime's allocator is the heap).
#pragma once

#include "qorwin/basetypes.h"

QORWIN_API HANDLE WINAPI GetProcessHeap(void);
// Gives the heap's free pages back to the system; returns the free bytes it still holds (at least 1).
QORWIN_API SIZE_T WINAPI HeapCompact(HANDLE hHeap, DWORD dwFlags);
