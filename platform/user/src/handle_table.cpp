#include "handle_table.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace qor::win {
namespace {

// Handle values are multiples of 4 from 0x100 up, so they are never null, never a pseudo handle
// (-1, -2) and look like Windows handles in a debugger. A handle's value is its slot: looking one up
// is an index, not a search. New handles go round the slots before a value comes back, so a
// handle used after its close rarely names a newer object; the slots grow when half are taken.
constexpr uintptr_t kFirstHandle = 0x100;
constexpr size_t kMinSlots = 1024;

struct Table {
    std::mutex lock;  // guards everything below
    std::vector<std::shared_ptr<Object>> slots;
    size_t used = 0;
    size_t next = 0;  // where the search for a free slot starts
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may be closed from atexit handlers
    return *t;
}

// The slot a handle value names, or nullptr when no handle can have that value.
std::shared_ptr<Object>* slot_of(Table& t, HANDLE h) {
    auto value = reinterpret_cast<uintptr_t>(h);
    if (value < kFirstHandle || value % 4) return nullptr;
    size_t index = (value - kFirstHandle) / 4;
    if (index >= t.slots.size() || !t.slots[index]) return nullptr;
    return &t.slots[index];
}

thread_local DWORD t_last_error = 0;

}  // namespace

DWORD Object::wait(DWORD) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE insert_handle(std::shared_ptr<Object> obj) {
    if (!obj) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& t = table();
    std::lock_guard lock(t.lock);
    if (t.used * 2 >= t.slots.size()) {
        try {
            t.slots.resize(std::max(kMinSlots, t.slots.size() * 2));
        } catch (const std::bad_alloc&) {
            if (t.used == t.slots.size()) {
                ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
        }
    }
    size_t index = t.next % t.slots.size();
    while (t.slots[index]) index = (index + 1) % t.slots.size();
    t.slots[index] = std::move(obj);
    ++t.used;
    t.next = index + 1;
    return reinterpret_cast<HANDLE>(kFirstHandle + index * 4);
}

HandleTableLock::HandleTableLock() { table().lock.lock(); }
HandleTableLock::~HandleTableLock() { table().lock.unlock(); }

const std::shared_ptr<Object>* find_handle_locked(HANDLE h) {
    auto* slot = slot_of(table(), h);
    if (!slot) ::SetLastError(ERROR_INVALID_HANDLE);
    return slot;
}

std::shared_ptr<Object> lookup_handle(HANDLE h) {
    HandleTableLock lock;
    auto* slot = find_handle_locked(h);
    return slot ? *slot : nullptr;
}

bool remove_handle(HANDLE h) {
    std::shared_ptr<Object> obj;
    {
        auto& t = table();
        std::lock_guard lock(t.lock);
        auto* slot = slot_of(t, h);
        if (!slot) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        obj = std::move(*slot);
        slot->reset();
        --t.used;
    }
    obj->on_close();  // outside the table lock: closing may talk to qorsys
    return true;
}

}  // namespace qor::win

QORWIN_API DWORD WINAPI GetLastError(void) { return qor::win::t_last_error; }

QORWIN_API void WINAPI SetLastError(DWORD dwErrCode) { qor::win::t_last_error = dwErrCode; }

QORWIN_API BOOL WINAPI CloseHandle(HANDLE hObject) {
    // The current-process and current-thread pseudo handles close as a no-op, as on Windows.
    auto value = reinterpret_cast<intptr_t>(hObject);
    if (value == -1 || value == -2) return TRUE;
    return qor::win::remove_handle(hObject) ? TRUE : FALSE;
}
