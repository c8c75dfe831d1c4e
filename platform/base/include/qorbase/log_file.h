// The platform's own logs (qorsys.log, the kernel's debug.log and event log) kept bounded: a write
// that would take a file past its limit first makes the file its one earlier file ("x.log" ->
// "x.1.log", replacing the one before), as the deliverables' logs do.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "qorbase/fd.h"

namespace qor::base {

constexpr size_t kLogFileLimit = 10485760;  // 10 MiB

// "x.log" -> "x.1.log"; a name without an extension gets ".1".
std::string earlier_log_file(const std::string& path);

// Appends text with one write (lines of concurrent writers, in any process, never interleave),
// rolling over first when needed; a new file is owner-only. False when it cannot be written.
bool append_log(const std::string& path, std::string_view text, size_t limit = kLogFileLimit);

// For a writer that keeps its log open between records: path opened for appending (owner-only
// when new); closed when it cannot be opened.
UniqueFd open_log(const std::string& path);
// Whether fd is still the file at path (not deleted, not rolled over by another writer).
bool is_log_at(int fd, const std::string& path);
// Before `adding` more bytes go to fd (open on path): when they would take the file past its
// limit, under the file's lock, the file becomes the earlier one and fd a fresh file at path; when
// another writer rolled it over already, fd is reopened on path. False when fd could not be
// reopened (it is closed then).
bool make_room_in_log(UniqueFd& fd, const std::string& path, size_t adding, size_t limit = kLogFileLimit);

}  // namespace qor::base
