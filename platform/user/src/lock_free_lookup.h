// The lock-free side of the handle table: a mirror of the first slots for objects that allow
// lookups without the table lock, and the per-thread hazard records that keep such an object alive
// while a thread uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "handle_table.h"

namespace qor::win {

// Handles whose slot index is below this can be mirrored.
constexpr size_t kLockFreeSlots = 4096;

// Mirrors obj in slot `index` when it allows lock-free lookups and the system can support them.
// Called with the table lock held.
void publish_lock_free(size_t index, Object* obj);
// Takes the slot out of the mirror; returns what was there (null when nothing). Called with the
// table lock held; wait_for_lock_free_readers(returned) must follow, after the lock is let go.
Object* unpublish_lock_free(size_t index);
// Returns once no thread still uses obj through a LockFreeRef taken before the unpublish.
void wait_for_lock_free_readers(Object* obj);

// Handle values are multiples of 4 from 0x100 up, so they are never null, never a pseudo handle
// (-1, -2) and look like Windows handles in a debugger. A handle's value is its slot.
constexpr uintptr_t kFirstHandle = 0x100;

// The slot a handle value names; false when no handle can have that value.
inline bool handle_index(HANDLE h, size_t* index) {
    auto value = reinterpret_cast<uintptr_t>(h);
    if (value < kFirstHandle || value % 4) return false;
    *index = (value - kFirstHandle) / 4;
    return true;
}

// One per thread, its own thread-local: what the thread uses through a LockFreeRef now. Listed for
// closers on the thread's first lookup; retired when the thread ends.
struct Hazard {
    std::atomic<Object*> object{nullptr};
    Hazard* prev = nullptr;  // the list of live records, under its lock
    Hazard* next = nullptr;
    bool listed = false;
    bool retired = false;  // the thread is ending: its lookups take the locked path from now on
};
extern constinit thread_local Hazard t_hazard;
extern std::atomic<Object*> g_lock_free_mirror[kLockFreeSlots];
// Lists the calling thread's record; false when it cannot be (the thread is ending).
bool list_own_hazard();

// The object a handle names, found without the table lock when the object allows it (object() is
// null otherwise: take the locked path). The object stays alive while this lives, even when
// another thread closes the handle meanwhile; the holder must not block, must not hold two at once
// on one thread, and takes a reference with shared_from_this() to keep the object longer. Inline:
// it is on the path of every wait and release.
class LockFreeRef {
public:
    explicit LockFreeRef(HANDLE h) {
        size_t index = 0;
        if (!handle_index(h, &index) || index >= kLockFreeSlots) return;
        std::atomic<Object*>& slot = g_lock_free_mirror[index];
        Object* obj = slot.load(std::memory_order_acquire);
        if (!obj || (!t_hazard.listed && !list_own_hazard())) return;
        t_hazard.object.store(obj, std::memory_order_relaxed);
        // The closer's membarrier stands in for a CPU fence here: either it sees our hazard, or we
        // see its unpublish.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (slot.load(std::memory_order_acquire) != obj) {
            t_hazard.object.store(nullptr, std::memory_order_release);
            return;
        }
        object_ = obj;
    }
    ~LockFreeRef() {
        if (object_) t_hazard.object.store(nullptr, std::memory_order_release);
    }
    LockFreeRef(const LockFreeRef&) = delete;
    LockFreeRef& operator=(const LockFreeRef&) = delete;
    Object* object() const { return object_; }

private:
    Object* object_ = nullptr;
};

}  // namespace qor::win
