/*
 * Appends blocks to a log file and moves it aside when the next block would exceed the limit.
 * write asks the system for the current size each time, calls roll_over if needed, and then writes
 * through whichever handle is open. open must succeed first, as it stores the path that roll_over
 * reuses.
 */
#include <cstdint>
#include <cstring>

#include "qorpxi/rolling_file.h"

namespace qor::log {
namespace {

HANDLE open_file(const std::string& path, bool append) {
    return CreateFileA(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The size of the file behind the handle; another process of the same log may have grown it.
// 64 bits, as the file size is on a 32-bit build too.
uint64_t size_of(HANDLE file) {
    DWORD high = 0;
    const DWORD low = GetFileSize(file, &high);
    return low == INVALID_FILE_SIZE ? 0 : (uint64_t(high) << 32) | low;
}

}  // namespace

std::string earlier_file(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto sep = path.find_last_of("\\/");
    // A dot before the last separator belongs to a folder: "C:\a.b\log" becomes "C:\a.b\log.1".
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path + ".1";
    return path.substr(0, dot) + ".1" + path.substr(dot);
}

bool RollingFile::open(const std::string& path, bool append, size_t limit) {
    close();
    if (path.size() >= sizeof path_) return false;
    file_ = open_file(path, append);
    if (file_ == INVALID_HANDLE_VALUE) return false;
    std::memcpy(path_, path.c_str(), path.size() + 1);
    limit_ = limit;
    return true;
}

void RollingFile::take(RollingFile& other) {
    close();
    std::memcpy(path_, other.path_, sizeof path_);
    limit_ = other.limit_;
    file_ = other.file_;
    other.file_ = INVALID_HANDLE_VALUE;
}

void RollingFile::close() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
}

void RollingFile::roll_over() {
    // The handle was opened without delete sharing, so the file could not be renamed while it is
    // open.
    close();
    MoveFileExA(path_, earlier_file(path_).c_str(), MOVEFILE_REPLACE_EXISTING);
    // Opened for appending, so that if the move failed the existing lines are kept and logging
    // goes on in the same file.
    file_ = open_file(path_, true);
}

bool RollingFile::write(const void* data, size_t size) {
    if (file_ == INVALID_HANDLE_VALUE) return false;
    const uint64_t now = size_of(file_);
    // With a limit of 100 and 90 bytes present, 10 more still fit but 11 roll over. An empty file
    // is never rolled, so an oversized block is written whole.
    if (now > 0 && now + size > limit_) roll_over();
    if (file_ == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    return WriteFile(file_, data, DWORD(size), &written, nullptr) && written == size;
}

void RollingFile::flush() {
    if (file_ != INVALID_HANDLE_VALUE) FlushFileBuffers(file_);
}

}  // namespace qor::log
