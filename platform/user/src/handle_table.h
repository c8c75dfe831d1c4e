// The process's handle table: every HANDLE qorwin hands out names one Object here.
#pragma once

#include <windows.h>

#include <memory>

namespace qor::win {

// A kernel object seen from user mode. Waitable kinds override wait().
class Object {
public:
    virtual ~Object() = default;
    // Waits up to ms milliseconds (INFINITE for ever). Returns WAIT_OBJECT_0, WAIT_ABANDONED,
    // WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
    virtual DWORD wait(DWORD ms);
    // Called when CloseHandle removes the last handle to this object from the table; the object
    // itself may live on while another thread still uses it.
    virtual void on_close() {}
};

// Inserts obj and returns its new handle, or nullptr (last error ERROR_NOT_ENOUGH_MEMORY).
HANDLE insert_handle(std::shared_ptr<Object> obj);

// The object a handle names, or nullptr (last error ERROR_INVALID_HANDLE).
std::shared_ptr<Object> lookup_handle(HANDLE h);

template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE h) {
    auto obj = std::dynamic_pointer_cast<T>(lookup_handle(h));
    if (!obj) ::SetLastError(ERROR_INVALID_HANDLE);
    return obj;
}

// Removes a handle; false (ERROR_INVALID_HANDLE) when it names nothing.
bool remove_handle(HANDLE h);

}  // namespace qor::win
