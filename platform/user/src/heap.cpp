// GetProcessHeap and HeapCompact over the C runtime's allocator. Windows' heap decommits freed
// pages by itself; glibc keeps them until asked, so compacting is where they are given back.

#include <windows.h>

#include <malloc.h>

namespace {

// A pseudo handle: the process heap is never closed.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(0x7f0001));

}  // namespace

QORWIN_API HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }

QORWIN_API SIZE_T WINAPI HeapCompact(HANDLE heap, DWORD) {
    if (heap != kProcessHeap) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
#ifdef __GLIBC__
    ::malloc_trim(0);
    const SIZE_T held = static_cast<SIZE_T>(::mallinfo2().fordblks);
#else
    const SIZE_T held = 0;
#endif
    return held > 0 ? held : 1;
}
