// WaitForSingleObject: every waitable object answers through Object::wait.
#include "lock_free_lookup.h"
#include "sync_objects.h"

namespace qor::win {

timespec monotonic_deadline(DWORD ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

}  // namespace qor::win

QORWIN_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    try {
        if (hHandle == qor::win::current_process_pseudo() || hHandle == qor::win::current_thread_pseudo()) {
            // The caller's own process or thread cannot end while it waits for it.
            if (dwMilliseconds == INFINITE) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
            Sleep(dwMilliseconds);
            return WAIT_TIMEOUT;
        }
        // What is decided at once (a free mutex) is decided without taking a reference, on the
        // lock-free path when the object allows it, else with the handle table locked; a wait
        // that blocks holds one.
        DWORD result = WAIT_FAILED;
        std::shared_ptr<qor::win::Object> obj;
        if (qor::win::LockFreeRef fast(hHandle); fast.object()) {
            if (fast.object()->try_wait(dwMilliseconds, &result)) return result;
            obj = fast.object()->shared_from_this();
        } else {
            bool decided = qor::win::with_handle(hHandle, [&](const std::shared_ptr<qor::win::Object>* entry) {
                if (!entry) return true;
                if ((*entry)->try_wait(dwMilliseconds, &result)) return true;
                obj = *entry;
                return false;
            });
            if (decided) return result;
        }
        return obj->wait(dwMilliseconds);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
}
