// qorsys's own log, <root>/system/qorsys.log: one line per thing it does, for people and tests.
#pragma once

#include <string>

namespace qor::sys {

// Opens (appends to) the log file; false when it cannot be opened.
bool open_log(const std::string& path);
// Writes one line: local time, then the text formatted printf-style.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qor::sys
