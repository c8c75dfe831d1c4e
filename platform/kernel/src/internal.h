// Internals shared by the parts of the kernel host.
#pragma once

#include <ntddk.h>

#include <cstdarg>
#include <cstring>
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

}  // namespace qor::kernel
