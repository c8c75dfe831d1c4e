// The lock-free side of the handle table: a mirror of the first slots for objects that allow
// lookups without the table lock, and the per-thread hazard records that keep such an object alive
// while a thread uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

}  // namespace qor::win
