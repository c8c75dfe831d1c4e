// Events (manual and auto reset) and the cancellable wait the thread pool uses.
#include <chrono>
#include <thread>

#include "sync_objects.h"

namespace qor::win {
namespace {

using Clock = std::chrono::steady_clock;

// Finite waits use a monotonic deadline so that a clock change cannot stretch them.
Clock::time_point deadline_after(DWORD ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Slice for polling objects that cannot be woken early (mutexes, other engineers' objects).
constexpr DWORD kPollSliceMs = 20;

}  // namespace

DWORD Event::wait(DWORD ms) {
    static const std::atomic<bool> never{false};
    return wait_or_cancel(ms, never);
}

DWORD Event::wait_or_cancel(DWORD ms, const std::atomic<bool>& cancel) {
    std::unique_lock lock(lock_);
    auto ready = [&] { return set_ || cancel.load(); };
    if (ms == INFINITE) {
        cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, deadline_after(ms), ready)) {
        return WAIT_TIMEOUT;
    }
    // A cancelled wait leaves a set event alone: the next real waiter must still see it.
    if (cancel.load()) return kWaitCancelled;
    if (!manual_) set_ = false;
    return WAIT_OBJECT_0;
}

void Event::set() {
    {
        std::lock_guard lock(lock_);
        set_ = true;
    }
    // An auto-reset event releases one waiter; notify_all lets the others re-check and sleep.
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void Event::reset() {
    std::lock_guard lock(lock_);
    set_ = false;
}

void Event::interrupt() {
    { std::lock_guard lock(lock_); }  // a waiter between its check and its sleep sees the flag
    cv_.notify_all();
}

bool Event::is_set() {
    std::lock_guard lock(lock_);
    return set_;
}

DWORD wait_cancellable(Object& obj, DWORD ms, const std::atomic<bool>& cancel) {
    if (auto* backed = dynamic_cast<EventBacked*>(&obj)) return backed->signal().wait_or_cancel(ms, cancel);
    if (auto* ev = dynamic_cast<Event*>(&obj)) return ev->wait_or_cancel(ms, cancel);
    auto deadline = deadline_after(ms == INFINITE ? 0 : ms);
    for (;;) {
        if (cancel.load()) return kWaitCancelled;
        DWORD slice = kPollSliceMs;
        if (ms != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return obj.wait(0);
            if (left < slice) slice = DWORD(left);
        }
        DWORD r = obj.wait(slice);
        if (r != WAIT_TIMEOUT) return r;
    }
}

void interrupt_waiters(Object& obj) {
    if (auto* backed = dynamic_cast<EventBacked*>(&obj))
        backed->signal().interrupt();
    else if (auto* ev = dynamic_cast<Event*>(&obj))
        ev->interrupt();
}

}  // namespace qor::win

using qor::win::Event;

QORWIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                                      LPCSTR lpName) {
    try {
        if (lpName && *lpName) {
            // Named events would need a cross-process wait object; nothing in the system uses one.
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        HANDLE h = qor::win::insert_handle(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

QORWIN_API BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto ev = qor::win::lookup_handle_as<Event>(hEvent);
    if (!ev) return FALSE;
    ev->set();
    return TRUE;
}

QORWIN_API BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto ev = qor::win::lookup_handle_as<Event>(hEvent);
    if (!ev) return FALSE;
    ev->reset();
    return TRUE;
}
