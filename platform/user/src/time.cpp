// Tick counts, local time and the performance counter, all from the host's clocks.
#include <errno.h>
#include <sched.h>
#include <time.h>

#include <windows.h>

#include "sync_objects.h"

namespace {

// Answers time queries and sleeps from two clocks. Tick counts, the performance counter and sleep
// deadlines use the monotonic clock, so setting the system date does not disturb them;
// GetLocalTime alone reads the realtime clock.
constexpr int64_t kPerfFrequency = 10000000;  // 100 ns ticks, the common Windows frequency

timespec now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts;
}

}  // namespace

QORWIN_API ULONGLONG WINAPI GetTickCount64(void) {
    timespec ts = now(CLOCK_MONOTONIC);
    // Fractions of a millisecond are dropped: 12 s and 345678901 ns give 12345.
    return ULONGLONG(ts.tv_sec) * 1000u + ULONGLONG(ts.tv_nsec) / 1000000u;
}

// The cast keeps the low 32 bits, so the count wraps after about 49.7 days; unsigned subtraction
// of two readings still works across one wrap.
QORWIN_API DWORD WINAPI GetTickCount(void) { return DWORD(GetTickCount64()); }

QORWIN_API VOID WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime) return;
    timespec ts = now(CLOCK_REALTIME);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    // struct tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
    lpSystemTime->wYear = WORD(tm.tm_year + 1900);
    lpSystemTime->wMonth = WORD(tm.tm_mon + 1);
    lpSystemTime->wDayOfWeek = WORD(tm.tm_wday);
    lpSystemTime->wDay = WORD(tm.tm_mday);
    lpSystemTime->wHour = WORD(tm.tm_hour);
    lpSystemTime->wMinute = WORD(tm.tm_min);
    lpSystemTime->wSecond = WORD(tm.tm_sec > 59 ? 59 : tm.tm_sec);  // no leap seconds on Windows
    lpSystemTime->wMilliseconds = WORD(ts.tv_nsec / 1000000);
}

QORWIN_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    timespec ts = now(CLOCK_MONOTONIC);
    // The divisor 100 belongs to kPerfFrequency, and the two must change together: 2 s and 500 ns
    // give 20000005 ticks.
    lpPerformanceCount->QuadPart = int64_t(ts.tv_sec) * kPerfFrequency + ts.tv_nsec / 100;
    return TRUE;
}

QORWIN_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    lpFrequency->QuadPart = kPerfFrequency;
    return TRUE;
}

QORWIN_API VOID WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    // Never returns: a nanosleep that ends, or is cut short by a signal, is followed by another.
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            timespec day{86400, 0};
            nanosleep(&day, nullptr);
        }
    }
    timespec deadline = qor::win::monotonic_deadline(dwMilliseconds);
    // Absolute, so a signal that interrupts the sleep does not shorten or stretch it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
