// A log file written through Win32 calls and kept bounded: when a write would take it past its
// limit, the file becomes its one earlier file ("x.log" -> "x.1.log", replacing the one before)
// and a new file starts. Serves every log the deliverables keep, whatever their level.
#pragma once

#include <stddef.h>

#include <windows.h>

#include <string>

namespace qor::log {

constexpr size_t kLogLimit = 10485760;  // 10 MiB, as the service's standard log

// "x.log" -> "x.1.log"; a name without an extension gets ".1".
std::string earlier_file(const std::string& path);

class RollingFile {
public:
    RollingFile() = default;
    ~RollingFile() { close(); }
    RollingFile(const RollingFile&) = delete;
    RollingFile& operator=(const RollingFile&) = delete;
    // Takes over other's file; other is left closed.
    void take(RollingFile& other);

    // Opens path for appending, or afresh; false (and nothing open) when it cannot be opened or the
    // path is longer than 511 bytes.
    bool open(const std::string& path, bool append, size_t limit = kLogLimit);
    void close();
    bool is_open() const { return file_ != INVALID_HANDLE_VALUE; }
    // Writes with one call, rolling over first when the file would pass its limit.
    bool write(const void* data, size_t size);
    void flush();

private:
    void roll_over();

    // In place, not on the heap: the DLLs' loggers live until the process ends.
    char path_[512] = {};
    HANDLE file_ = INVALID_HANDLE_VALUE;
    size_t limit_ = kLogLimit;
};

}  // namespace qor::log
