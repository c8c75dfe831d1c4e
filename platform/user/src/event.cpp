// Events (manual and auto reset) and the cancellable wait the thread pool uses.
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "named_mutex.h"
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

namespace qor::win {
namespace {

// A named event: one futex word in the name's shared segment, so every process of the root waits
// on and sets the same state.
class NamedEvent : public Object {
public:
    explicit NamedEvent(std::shared_ptr<SharedSegment> seg)
        : segment_(std::move(seg)), word_(segment_->event_word()), manual_(segment_->manual_reset()) {}

    DWORD wait(DWORD ms) override {
        timespec deadline{};
        if (ms != INFINITE && ms != 0) deadline = monotonic_deadline(ms);
        for (;;) {
            uint32_t v = __atomic_load_n(word_, __ATOMIC_ACQUIRE);
            if (v == 1) {
                if (manual_ || __atomic_compare_exchange_n(word_, &v, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                    return WAIT_OBJECT_0;
                continue;  // another waiter took it
            }
            if (ms == 0) return WAIT_TIMEOUT;
            // Absolute monotonic deadline (FUTEX_WAIT_BITSET), shared futex: other processes wake us.
            long r = syscall(SYS_futex, word_, FUTEX_WAIT_BITSET, 0u, ms == INFINITE ? nullptr : &deadline, nullptr,
                             FUTEX_BITSET_MATCH_ANY);
            if (r != 0 && errno == ETIMEDOUT) return WAIT_TIMEOUT;
        }
    }

    void set() {
        __atomic_store_n(word_, 1u, __ATOMIC_RELEASE);
        syscall(SYS_futex, word_, FUTEX_WAKE, manual_ ? INT_MAX : 1, nullptr, nullptr, 0);
    }

    void reset() { __atomic_store_n(word_, 0u, __ATOMIC_RELEASE); }

private:
    std::shared_ptr<SharedSegment> segment_;
    uint32_t* word_;
    bool manual_;
};

HANDLE open_or_create(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name, bool create) {
    try {
        if (!name || !*name) {
            if (!create) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            HANDLE h = insert_handle(std::make_shared<Event>(manual != FALSE, initial != FALSE));
            if (h) SetLastError(ERROR_SUCCESS);
            return h;
        }
        DWORD error = ERROR_SUCCESS;
        std::string object;
        if (!security_attributes_valid(sa, &error) || !normalize_object_name(name, &object, &error)) {
            SetLastError(error);
            return nullptr;
        }
        bool created = false;
        SegmentRequest req{kSharedEvent, create, false, manual != FALSE, initial != FALSE};
        auto seg = SharedSegment::open(object, req, &created);
        if (!seg) return nullptr;
        HANDLE h = insert_handle(std::make_shared<NamedEvent>(std::move(seg)));
        if (h) SetLastError(created || !create ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
        return h;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Applies set or reset to either kind of event.
BOOL change(HANDLE h, bool set) {
    auto obj = lookup_handle(h);
    if (!obj) return FALSE;
    if (auto* ev = dynamic_cast<Event*>(obj.get())) {
        set ? ev->set() : ev->reset();
        return TRUE;
    }
    if (auto* ev = dynamic_cast<NamedEvent*>(obj.get())) {
        set ? ev->set() : ev->reset();
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

}  // namespace
}  // namespace qor::win

QORWIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCSTR lpName) {
    return qor::win::open_or_create(lpEventAttributes, bManualReset, bInitialState, lpName, true);
}

QORWIN_API HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR lpName) {
    return qor::win::open_or_create(nullptr, FALSE, FALSE, lpName, false);
}

QORWIN_API BOOL WINAPI SetEvent(HANDLE hEvent) { return qor::win::change(hEvent, true); }

QORWIN_API BOOL WINAPI ResetEvent(HANDLE hEvent) { return qor::win::change(hEvent, false); }
