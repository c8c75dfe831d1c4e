// The platform's own logs (qorsys.log, the kernel's debug.log and event log) kept bounded: a write
// that would take a file past its limit first makes the file its one earlier file ("x.log" ->
// "x.1.log", replacing the one before), as the deliverables' logs do.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace qor::base {

constexpr size_t kLogFileLimit = 10485760;  // 10 MiB

// "x.log" -> "x.1.log"; a name without an extension gets ".1".
std::string earlier_log_file(const std::string& path);

// Appends text with one write (lines of concurrent writers, in any process, never interleave),
// rolling over first when needed; a new file is owner-only. False when it cannot be written.
bool append_log(const std::string& path, std::string_view text, size_t limit = kLogFileLimit);

}  // namespace qor::base
