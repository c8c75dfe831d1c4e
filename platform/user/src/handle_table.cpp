#include "handle_table.h"

#include "lock_free_lookup.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace qor::win {
namespace {

// Looking a handle up is an index, not a search (handle_index). New handles go round the slots
// before a value comes back, so a handle used after its close rarely names a newer object; the
// slots grow when half are taken.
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

// The occupied slot a handle value names, or nullptr.
std::shared_ptr<Object>* slot_of(Table& t, HANDLE h, size_t* index) {
    if (!handle_index(h, index) || *index >= t.slots.size() || !t.slots[*index]) return nullptr;
    return &t.slots[*index];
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
    publish_lock_free(index, t.slots[index].get());
    ++t.used;
    t.next = index + 1;
    return reinterpret_cast<HANDLE>(kFirstHandle + index * 4);
}

HandleTableLock::HandleTableLock() { table().lock.lock(); }
HandleTableLock::~HandleTableLock() { table().lock.unlock(); }

const std::shared_ptr<Object>* find_handle_locked(HANDLE h) {
    size_t index = 0;
    auto* slot = slot_of(table(), h, &index);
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
    Object* unpublished = nullptr;
    {
        auto& t = table();
        std::lock_guard lock(t.lock);
        size_t index = 0;
        auto* slot = slot_of(t, h, &index);
        if (!slot) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        obj = std::move(*slot);
        slot->reset();
        unpublished = unpublish_lock_free(index);
        --t.used;
    }
    if (unpublished) wait_for_lock_free_readers(unpublished);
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
