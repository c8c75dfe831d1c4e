#include "qorbase/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qorbase/fd.h"
#include "qorbase/root.h"

namespace qor::base {
namespace {

void lock(int fd) {
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
}

UniqueFd open_locked(const std::string& path) {
    UniqueFd fd = open_log(path);
    if (fd) lock(fd.get());
    return fd;
}

// fd opened on path and locked, and still the file at path: another writer may have rolled it over
// between the open and the lock.
void lock_file_at(UniqueFd& fd, const std::string& path) {
    while (fd && !is_log_at(fd.get(), path)) fd = open_locked(path);
}

// With fd locked and still at path: rolls the file over when `adding` would pass the limit; fd is
// then the new file, locked, with room (other writers may have filled or rolled over the new file
// before this one had its lock, so it is looked at again). False when it cannot be opened.
bool roll_over_if_full(UniqueFd& fd, const std::string& path, size_t adding, size_t limit) {
    for (;;) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || st.st_size == 0 || size_t(st.st_size) + adding <= limit) return true;
        if (::rename(path.c_str(), earlier_log_file(path).c_str()) != 0) return true;
        fd = open_locked(path);  // the one we held is the earlier file now; its lock goes with it
        lock_file_at(fd, path);
        if (!fd) return false;
    }
}

}  // namespace

UniqueFd open_log(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kOwnerFileMode));
}

bool is_log_at(int fd, const std::string& path) {
    struct stat mine, there;
    return ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
           mine.st_dev == there.st_dev;
}

bool make_room_in_log(UniqueFd& fd, const std::string& path, size_t adding, size_t limit) {
    lock(fd.get());
    lock_file_at(fd, path);
    if (!fd) return false;
    const bool ok = roll_over_if_full(fd, path, adding, limit);
    if (fd) ::flock(fd.get(), LOCK_UN);
    return ok;
}

std::string earlier_log_file(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto sep = path.rfind('/');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path + ".1";
    return path.substr(0, dot) + ".1" + path.substr(dot);
}

bool append_log(const std::string& path, std::string_view text, size_t limit) {
    // The lock on the file itself orders writers and roll-overs of every process.
    // A file rolled over while this writer waited for its lock is left for the new one; each time
    // another writer got on meanwhile, so this ends (a fixed count of tries failed under load).
    UniqueFd fd = open_locked(path);
    lock_file_at(fd, path);
    if (!fd || !roll_over_if_full(fd, path, text.size(), limit)) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace qor::base
