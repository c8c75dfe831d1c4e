// The two machine-wide mutexes of the controller system module driver and the locks a call takes
// on them. The host driver has no lock of its own; these mutexes are what keeps two processes off
// the SMBus at the same time. Only the API unit includes it: the locks' log lines are that unit's.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include "klnsmufun.h"
#include "qorpxi/pxisa_sysmodule.h"

namespace qor::smdu {

inline HANDLE g_hMutex[kMaxModules];  // per-host mutexes; only entry 0 is used
inline HANDLE g_hChassisMutex = nullptr;

inline constexpr char kChassisMutexName[] = "Global\\KELRIN_PXI_CHASSIS_SMBUS_SHARED_MUTEX";
inline constexpr DWORD kChassisWaitMs = 1000;
inline constexpr DWORD kAbandonedPauseMs = 80;  // lets the bus settle after a holder died mid-transaction

// Every account may open the mutexes, so that services and user programs share them.
struct EveryoneAttributes {
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    EveryoneAttributes() {
        sa.nLength = sizeof(sa);
        sa.bInheritHandle = TRUE;
        sa.lpSecurityDescriptor = nullptr;
        if (InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE))
            sa.lpSecurityDescriptor = &sd;
    }
};

inline constexpr DWORD kHostWaitMs = 30000;

// At load: the chassis SMBus mutex first, then (once the host driver is open) the per-host mutex
// of module 0; at unload both are closed. A mutex that cannot be had leaves its lock failing.
void open_chassis_mutex();
void open_host_mutex();
void close_call_mutexes();

// The chassis SMBus mutex, held for one call that moves data over the bus.
class ChassisLock {
public:
    // 0 when the caller may go on; SM_ERROR_MUTEX_TIMEOUT or SM_ERROR_MUTEX otherwise.
    int32_t acquire();
    void release();
    ~ChassisLock() { release(); }

private:
    int32_t held();
    int32_t abandoned();
    int32_t timed_out();
    bool held_ = false;
};

// The per-host mutex of module 0, taken second.
class HostLock {
public:
    // The wait result; the caller logs its own message when it is not obtained().
    DWORD acquire(DWORD timeout = kHostWaitMs);
    bool obtained() const { return held_; }
    void release();
    ~HostLock() { release(); }

private:
    DWORD result_ = WAIT_FAILED;
    bool held_ = false;
};

// The mutexes of one call: the chassis mutex first (for the calls that move data over the SMBus),
// then the per-host one; released in the reverse order, the per-host one before the call's final
// message.
class CallLocks {
public:
    explicit CallLocks(bool chassis) : use_chassis_(chassis) {}
    // 0, or the status to return. A failed per-host wait is reported through `failed(waitResult)`,
    // which logs the call's own message.
    template <class Failed>
    int32_t acquire(Failed failed) {
        if (use_chassis_)
            if (const int32_t st = chassis_.acquire()) return st;
        const DWORD r = host_.acquire();
        if (host_.obtained()) return SM_SUCCESS;
        failed(r);
        return SM_ERROR_MUTEX;
    }
    void release_host() { host_.release(); }

private:
    bool use_chassis_;
    ChassisLock chassis_;  // declared first: released last
    HostLock host_;
};

inline void open_chassis_mutex() {
    EveryoneAttributes everyone;
    g_hChassisMutex = CreateMutexA(&everyone.sa, FALSE, kChassisMutexName);
}

inline void open_host_mutex() {
    EveryoneAttributes everyone;
    char name[32];
    snprintf(name, sizeof(name), "Global\\%sM%d", "klnsmbus", 0);
    g_hMutex[0] = CreateMutexA(&everyone.sa, FALSE, name);
}

inline void close_call_mutexes() {
    for (HANDLE& h : g_hMutex) {
        if (h) CloseHandle(h);
        h = nullptr;
    }
    if (g_hChassisMutex) CloseHandle(g_hChassisMutex);
    g_hChassisMutex = nullptr;
}

// 0 when the caller may go on; SM_ERROR_MUTEX_TIMEOUT or SM_ERROR_MUTEX otherwise.
inline int32_t ChassisLock::acquire() {
    const DWORD r = WaitForSingleObject(g_hChassisMutex, kChassisWaitMs);
    if (r == WAIT_OBJECT_0) return held();
    if (r == WAIT_ABANDONED) return abandoned();
    if (r == WAIT_TIMEOUT) return timed_out();
    const DWORD e = GetLastError();
    if (g_hChassisMutex && e == ERROR_SUCCESS) return SM_SUCCESS;  // obtained but not ours to release
    if (g_hChassisMutex && e == WAIT_TIMEOUT) return timed_out();
    if (g_hChassisMutex && e == ERROR_ABANDONED_WAIT_0) return abandoned();
    SMLOG(2, "ERROR: SMBus Mutex failed with GetLastError(%d).", int(e));
    return SM_ERROR_MUTEX;
}

inline void ChassisLock::release() {
    if (!held_) return;
    held_ = false;
    ReleaseMutex(g_hChassisMutex);
    Sleep(0);
}

inline int32_t ChassisLock::held() {
    held_ = true;
    return SM_SUCCESS;
}

inline int32_t ChassisLock::abandoned() {
    SMLOG(7, "TRACE: SMBus Mutex acquired via MUTEX_OK_ABANDONED.");
    held_ = true;
    Sleep(kAbandonedPauseMs);
    return SM_SUCCESS;
}

inline int32_t ChassisLock::timed_out() {
    SMLOG(5, "WARNING: SMBus Mutex wait timed-out at [%d]ms.", int(kChassisWaitMs));
    return SM_ERROR_MUTEX_TIMEOUT;
}

inline DWORD HostLock::acquire(DWORD timeout) {
    result_ = WaitForSingleObject(g_hMutex[0], timeout);
    if (result_ == WAIT_ABANDONED) SMLOG(7, "TRACE: KQE8426 mutex acquired via WAIT_ABANDONED.");
    held_ = result_ == WAIT_OBJECT_0 || result_ == WAIT_ABANDONED;
    return result_;
}

inline void HostLock::release() {
    if (!held_) return;
    held_ = false;
    ReleaseMutex(g_hMutex[0]);
}

}  // namespace qor::smdu
