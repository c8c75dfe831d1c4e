#include "handle_table.h"

#include <mutex>
#include <unordered_map>

namespace qor::win {
namespace {

// Handle values are multiples of 4 from 0x100 up, so they are never null, never a pseudo handle
// (-1, -2) and look like Windows handles in a debugger.
struct Table {
    std::mutex lock;  // guards everything below
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
    uintptr_t next = 0x100;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may be closed from atexit handlers
    return *t;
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
    uintptr_t value = t.next;
    while (t.objects.count(value)) value += 4;
    t.next = value + 4 < value ? 0x100 : value + 4;
    t.objects.emplace(value, std::move(obj));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> lookup_handle(HANDLE h) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

bool remove_handle(HANDLE h) {
    std::shared_ptr<Object> obj;
    {
        auto& t = table();
        std::lock_guard lock(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.objects.end()) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        obj = std::move(it->second);
        t.objects.erase(it);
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
