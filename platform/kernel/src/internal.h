// Internals shared by the parts of the kernel host.
#pragma once

#include <ntddk.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "qorkrnl/host.h"

namespace qor::kernel {

// Appends one line to <root>/system/debug.log (the kernel debugger's output).
void debug_line(const std::string& text);
// printf-style formatting with the kernel's wide conversions (%ws, %wZ, %S, and in wide_default
// mode %s as a wide string).
std::string format(const char* fmt, va_list args, bool wide_default);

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
