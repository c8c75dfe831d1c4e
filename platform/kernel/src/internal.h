// Internals shared by the parts of the kernel host.
#pragma once

#include <ntddk.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "qorkrnl/host.h"

namespace qor::kernel {

// Appends one line to <root>/system/debug.log (the kernel debugger's output).
void debug_line(const std::string& text);
// Text written into a caller's buffer of capacity + 1 bytes (room for a terminator), counting what
// did not fit, so that formatting never allocates and a caller learns the size the whole text needs.
class TextOut {
public:
    TextOut(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    void put(char c) {
        if (size_ < capacity_) buffer_[size_] = c;
        ++size_;
    }
    void put(const char* s, size_t n) {
        if (size_ < capacity_) std::memcpy(buffer_ + size_, s, std::min(n, capacity_ - size_));
        size_ += n;
    }
    // Where the next text goes, and how much of it fits (the terminator's byte not counted).
    char* tail() const { return buffer_ + std::min(size_, capacity_); }
    size_t room() const { return size_ < capacity_ ? capacity_ - size_ : 0; }
    // After writing n bytes at tail() (as far as room() allowed).
    void advance(size_t n) { size_ += n; }
    size_t size() const { return size_; }
    bool fits() const { return size_ <= capacity_; }

private:
    char* buffer_;
    size_t capacity_;
    size_t size_ = 0;
};

// printf-style formatting with the kernel's wide conversions (%ws, %wZ, %S, and in wide_default
// mode %s as a wide string). The text is not terminated.
void format_to(TextOut& out, const char* fmt, va_list args, bool wide_default);
std::string format(const char* fmt, va_list args, bool wide_default);

// UTF-16 units as UTF-8 bytes, handed to put(bytes, n) some characters at a time; a lone
// surrogate becomes U+FFFD.
template <class Put>
void append_utf8(const WCHAR* s, size_t units, Put put) {
    char b[64];
    size_t n = 0;
    for (size_t i = 0; i < units; ++i) {
        if (n + 4 > sizeof(b)) {
            put(b, n);
            n = 0;
        }
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            b[n++] = char(c);
        } else if (c < 0x800) {
            b[n++] = char(0xC0 | (c >> 6));
            b[n++] = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            b[n++] = char(0xE0 | (c >> 12));
            b[n++] = char(0x80 | ((c >> 6) & 0x3F));
            b[n++] = char(0x80 | (c & 0x3F));
        } else {
            b[n++] = char(0xF0 | (c >> 18));
            b[n++] = char(0x80 | ((c >> 12) & 0x3F));
            b[n++] = char(0x80 | ((c >> 6) & 0x3F));
            b[n++] = char(0x80 | (c & 0x3F));
        }
    }
    if (n) put(b, n);
}

std::string to_utf8(const WCHAR* s, size_t units);
std::string to_utf8(PCUNICODE_STRING s);
std::u16string to_utf16(const std::string& s);
size_t wcslen16(const WCHAR* s);

// The requestor of the calling thread's current request, when it runs one.
const ClientIdentity* current_client();
void set_current_client(const ClientIdentity* who);

// Called by IoCompleteRequest once the IRP has left every stack location.
void finish_irp(PIRP irp);
// True for an IRP the host already finished (a second completion is a driver fault).
bool irp_was_completed(PIRP irp);
PIRP allocate_irp(CCHAR stack_size);

// The calling thread's IRQL (ke.cpp); set_irql returns the previous one.
KIRQL set_irql(KIRQL irql);
// True on the DPC thread while it runs a DPC: a wait there is ATTEMPTED_SWITCH_FROM_DPC.
void set_in_dpc(bool in_dpc);

// The dispatcher database (ke.cpp): timers and thread objects are signalled under its lock, then
// signal_waiters satisfies the waits the object can satisfy now and wakes those waiters.
std::mutex& dispatcher_lock();
void signal_waiters(DISPATCHER_HEADER* object);

// Drop a reference to a kernel object of their kind; false for any other pointer.
bool release_thread_object(PVOID object);
bool release_wmi_block(PVOID object);

// Reports misuse that stops Windows under the bug-check name it uses; the host carries on.
void report_bug_check(const char* name, const std::string& what);

}  // namespace qor::kernel
