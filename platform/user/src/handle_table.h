// The process's handle table: every HANDLE qorwin hands out names one Object here.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

namespace qor::win {

// A kernel object seen from user mode. Waitable kinds override wait().
class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object() = default;
    // Waits up to ms milliseconds (INFINITE for ever). Returns WAIT_OBJECT_0, WAIT_ABANDONED,
    // WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
    virtual DWORD wait(DWORD ms);
    // The part of a wait decided without blocking, run with the handle table locked: true with
    // *result when the wait is over, false when wait() must follow (from what was started here).
    virtual bool try_wait(DWORD, DWORD*) { return false; }
    // Called when CloseHandle removes the last handle to this object from the table; the object
    // itself may live on while another thread still uses it.
    virtual void on_close() {}
    // Whether hot calls find it without the table lock (LockFreeRef). Closing a handle to such an
    // object then costs a barrier on every thread of the process, so only objects used in tight
    // loops say yes; they must be made by make_shared (LockFreeRef users call shared_from_this).
    virtual bool lock_free_lookup() const { return false; }
};

// Inserts obj and returns its new handle, or nullptr (last error ERROR_NOT_ENOUGH_MEMORY).
HANDLE insert_handle(std::shared_ptr<Object> obj);

// The object a handle names, or nullptr (last error ERROR_INVALID_HANDLE).
std::shared_ptr<Object> lookup_handle(HANDLE h);

template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE h) {
    auto obj = lookup_handle(h);
    T* typed = dynamic_cast<T*>(obj.get());
    if (!typed) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::shared_ptr<T>(std::move(obj), typed);  // the same reference, not another one
}

// The handle table's lock, for with_handle.
class HandleTableLock {
public:
    HandleTableLock();
    ~HandleTableLock();
    HandleTableLock(const HandleTableLock&) = delete;
    HandleTableLock& operator=(const HandleTableLock&) = delete;
};
// The table's entry for h, or nullptr (last error ERROR_INVALID_HANDLE); the lock must be held.
const std::shared_ptr<Object>* find_handle_locked(HANDLE h);

// Calls fn with the table's entry for h (nullptr when h names nothing) and the table locked. No
// reference is taken, which keeps hot calls cheap; fn must not block or use the table itself.
template <class Fn>
decltype(auto) with_handle(HANDLE h, Fn&& fn) {
    HandleTableLock lock;
    return fn(find_handle_locked(h));
}

// Removes a handle; false (ERROR_INVALID_HANDLE) when it names nothing.
bool remove_handle(HANDLE h);

}  // namespace qor::win
