// CreateFileA and the file I/O calls: devices go to DeviceFile, other names are plain files.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "device.h"
#include "errno_table.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qorsys/protocol_device.h"

namespace qor::win {
namespace {

class PlainFile : public Object {
public:
    explicit PlainFile(qor::base::UniqueFd f) : fd(std::move(f)) {}
    qor::base::UniqueFd fd;
};

HANDLE fail(DWORD error) {
    ::SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// A drive path through the root's drive C:, any other path as the host's; nullopt (with
// ERROR_PATH_NOT_FOUND set) for a drive path the root does not hold.
std::optional<std::string> host_path_of(const char* path) {
    if (!path) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    if (!qor::base::is_windows_path(path)) return std::string(path);
    auto mapped = qor::base::windows_to_host(path);
    if (!mapped) ::SetLastError(ERROR_PATH_NOT_FOUND);
    return mapped;
}

HANDLE open_plain(const std::string& path, DWORD access, DWORD disposition) {
    auto mapped = host_path_of(path.c_str());
    if (!mapped) return INVALID_HANDLE_VALUE;
    const std::string host = *mapped;
    int flags = O_CLOEXEC;
    bool rd = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    bool wr = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    // Append-only access: every write lands at the end, whoever else writes the file meanwhile.
    if (!wr && (access & FILE_APPEND_DATA)) {
        wr = true;
        flags |= O_APPEND;
    }
    flags |= wr ? (rd ? O_RDWR : O_WRONLY) : O_RDONLY;
    struct stat st;
    bool existed = ::stat(host.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
        if (!wr) return fail(ERROR_INVALID_PARAMETER);
        flags |= O_TRUNC;
        break;
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    if ((flags & O_TRUNC) && !wr) flags = (flags & ~O_RDONLY) | O_RDWR;
    qor::base::UniqueFd fd(::open(host.c_str(), flags, qor::base::kOwnerFileMode));
    if (!fd) {
        int e = errno;
        if (e == ENOENT && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING)
            return fail(ERROR_PATH_NOT_FOUND);
        return fail(win32_from_errno(e));
    }
    auto obj = std::make_shared<PlainFile>(std::move(fd));
    HANDLE h = insert_handle(obj);
    if (!h) return INVALID_HANDLE_VALUE;
    ::SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                           : ERROR_SUCCESS);
    return h;
}

int64_t overlapped_offset(LPOVERLAPPED ov) { return int64_t((uint64_t(ov->OffsetHigh) << 32) | ov->Offset); }

BOOL plain_io(PlainFile& f, bool write, void* buf, DWORD len, LPDWORD done, LPOVERLAPPED ov) {
    size_t total = 0;
    while (total < len) {
        auto p = static_cast<char*>(buf) + total;
        ssize_t n;
        if (ov) {
            off_t at = off_t(overlapped_offset(ov) + int64_t(total));
            n = write ? ::pwrite(f.fd.get(), p, len - total, at) : ::pread(f.fd.get(), p, len - total, at);
        } else {
            n = write ? ::write(f.fd.get(), p, len - total) : ::read(f.fd.get(), p, len - total);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (done) *done = DWORD(total);
            ::SetLastError(win32_from_errno(errno));
            return FALSE;
        }
        if (n == 0) break;  // end of file: a short read succeeds
        total += size_t(n);
    }
    if (done) *done = DWORD(total);
    return TRUE;
}

BOOL device_io(DeviceFile& d, uint32_t type, const void* in, DWORD in_len, void* out, DWORD out_len, LPDWORD done,
               LPOVERLAPPED ov) {
    DWORD count = 0;
    BOOL ok;
    if (ov) {
        ok = d.request(type, 0, in, in_len, out, out_len, overlapped_offset(ov), &count);
    } else {
        // The position moves by what the driver transferred, as the I/O manager moves it.
        std::lock_guard lock(d.position_lock);
        ok = d.request(type, 0, in, in_len, out, out_len, d.position, &count);
        if (ok || ::GetLastError() == ERROR_MORE_DATA) d.position += count;
    }
    if (done) *done = count;
    return ok;
}

}  // namespace
}  // namespace qor::win

using namespace qor::win;

QORWIN_API HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                                     DWORD flags, HANDLE) {
    try {
        if (!name || !*name) return fail(ERROR_PATH_NOT_FOUND);
        std::string path = name;
        bool device_prefix = path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\", 0) == 0;
        if (device_prefix) {
            std::string rest = path.substr(4);
            // "\\?\C:\dir\file" is a plain file path with the length limit lifted.
            if (!qor::base::is_windows_path(rest)) {
                if (rest.empty()) return fail(ERROR_PATH_NOT_FOUND);
                if (flags & FILE_FLAG_OVERLAPPED) return fail(ERROR_NOT_SUPPORTED);
                if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) return fail(ERROR_INVALID_PARAMETER);
                DWORD error = ERROR_SUCCESS;
                auto dev = DeviceFile::open("\\??\\" + rest, access, share, &error);
                if (!dev) return fail(error);
                HANDLE h = insert_handle(dev);
                if (!h) {
                    dev->on_close();
                    return INVALID_HANDLE_VALUE;
                }
                ::SetLastError(ERROR_SUCCESS);
                return h;
            }
            path = rest;
        }
        return open_plain(path, access, disposition);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

QORWIN_API BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_len, LPVOID out, DWORD out_len,
                                       LPDWORD returned, LPOVERLAPPED) {
    try {
        auto obj = lookup_handle(h);
        if (!obj) return FALSE;
        auto dev = std::dynamic_pointer_cast<DeviceFile>(obj);
        if (!dev) {
            ::SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        if ((in_len && !in) || (out_len && !out)) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DWORD count = 0;
        BOOL ok = dev->request(qor::sys::kMsgDevIoctl, code, in, in_len, out, out_len, 0, &count);
        if (returned) *returned = count;
        return ok;
    } catch (...) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace {

BOOL file_io(HANDLE h, bool write, void* buf, DWORD len, LPDWORD done, LPOVERLAPPED ov) {
    try {
        if (done) *done = 0;
        auto obj = lookup_handle(h);
        if (!obj) return FALSE;
        if (len && !buf) {
            ::SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        if (auto dev = std::dynamic_pointer_cast<DeviceFile>(obj)) {
            return write ? device_io(*dev, qor::sys::kMsgDevWrite, buf, len, nullptr, 0, done, ov)
                         : device_io(*dev, qor::sys::kMsgDevRead, nullptr, 0, buf, len, done, ov);
        }
        if (auto f = std::dynamic_pointer_cast<PlainFile>(obj)) return plain_io(*f, write, buf, len, done, ov);
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    } catch (...) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

}  // namespace

QORWIN_API BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD len, LPDWORD done, LPOVERLAPPED ov) {
    return file_io(h, false, buf, len, done, ov);
}

QORWIN_API BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD len, LPDWORD done, LPOVERLAPPED ov) {
    return file_io(h, true, const_cast<void*>(buf), len, done, ov);
}

QORWIN_API DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG distance_high, DWORD method) {
    try {
        auto obj = lookup_handle(h);
        if (!obj) return INVALID_SET_FILE_POINTER;
        int64_t move = distance_high ? int64_t((uint64_t(uint32_t(*distance_high)) << 32) | uint32_t(distance))
                                     : int64_t(distance);
        int64_t result;
        if (auto dev = std::dynamic_pointer_cast<DeviceFile>(obj)) {
            std::lock_guard lock(dev->position_lock);
            if (method == FILE_BEGIN)
                result = move;
            else if (method == FILE_CURRENT)
                result = dev->position + move;
            else {
                // A device has no size to seek from.
                ::SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_SET_FILE_POINTER;
            }
            if (result < 0) {
                ::SetLastError(ERROR_NEGATIVE_SEEK);
                return INVALID_SET_FILE_POINTER;
            }
            dev->position = result;
        } else if (auto f = std::dynamic_pointer_cast<PlainFile>(obj)) {
            int whence = method == FILE_BEGIN     ? SEEK_SET
                         : method == FILE_CURRENT ? SEEK_CUR
                         : method == FILE_END     ? SEEK_END
                                                  : -1;
            if (whence < 0) {
                ::SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_SET_FILE_POINTER;
            }
            off_t cur = ::lseek(f->fd.get(), 0, whence == SEEK_SET ? SEEK_CUR : whence);
            if (cur < 0 || (whence == SEEK_SET ? move : int64_t(cur) + move) < 0) {
                ::SetLastError(ERROR_NEGATIVE_SEEK);
                return INVALID_SET_FILE_POINTER;
            }
            result = ::lseek(f->fd.get(), off_t(move), whence);
            if (result < 0) {
                ::SetLastError(ERROR_NEGATIVE_SEEK);
                return INVALID_SET_FILE_POINTER;
            }
        } else {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return INVALID_SET_FILE_POINTER;
        }
        if (distance_high)
            *distance_high = LONG(uint64_t(result) >> 32);
        else if (result > 0x7FFFFFFF) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        // INVALID_SET_FILE_POINTER is also a valid low word; the last error tells them apart.
        ::SetLastError(ERROR_SUCCESS);
        return DWORD(uint64_t(result) & 0xFFFFFFFFu);
    } catch (...) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_SET_FILE_POINTER;
    }
}

QORWIN_API DWORD WINAPI GetFileSize(HANDLE h, LPDWORD high) {
    auto f = lookup_handle_as<PlainFile>(h);
    if (!f) return INVALID_FILE_SIZE;
    struct stat st;
    if (::fstat(f->fd.get(), &st) != 0) {
        ::SetLastError(win32_from_errno(errno));
        return INVALID_FILE_SIZE;
    }
    if (high) *high = DWORD(uint64_t(st.st_size) >> 32);
    ::SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(st.st_size) & 0xFFFFFFFFu);
}

QORWIN_API BOOL WINAPI FlushFileBuffers(HANDLE h) {
    auto obj = lookup_handle(h);
    if (!obj) return FALSE;
    if (auto f = std::dynamic_pointer_cast<PlainFile>(obj)) {
        if (::fsync(f->fd.get()) != 0) {
            ::SetLastError(win32_from_errno(errno));
            return FALSE;
        }
    }
    return TRUE;
}

QORWIN_API BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
    auto host = host_path_of(name);
    if (!host) return FALSE;
    if (::mkdir(host->c_str(), qor::base::kOwnerDirMode) != 0) {
        const int e = errno;
        ::SetLastError(e == EEXIST ? ERROR_ALREADY_EXISTS : e == ENOENT ? ERROR_PATH_NOT_FOUND : win32_from_errno(e));
        return FALSE;
    }
    return TRUE;
}

QORWIN_API BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    auto host_from = host_path_of(from);
    auto host_to = host_path_of(to);
    if (!host_from || !host_to) return FALSE;
    if (flags & ~DWORD(MOVEFILE_REPLACE_EXISTING)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without the replace flag an existing target stays; renameat2 refuses it atomically.
    const unsigned int how = (flags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, host_from->c_str(), AT_FDCWD, host_to->c_str(), how) != 0) {
        const int e = errno;
        ::SetLastError(e == EEXIST ? ERROR_ALREADY_EXISTS : win32_from_errno(e));
        return FALSE;
    }
    return TRUE;
}
