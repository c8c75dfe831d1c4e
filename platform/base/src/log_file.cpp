#include "qorbase/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qorbase/fd.h"
#include "qorbase/root.h"

namespace qor::base {
namespace {

UniqueFd open_locked(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kOwnerFileMode));
    if (fd) {
        int rc;
        do rc = ::flock(fd.get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
    }
    return fd;
}

// Whether fd is still the file at path (another writer may have rolled it over meanwhile).
bool still_at(int fd, const std::string& path) {
    struct stat mine, there;
    return ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
           mine.st_dev == there.st_dev;
}

}  // namespace

std::string earlier_log_file(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto sep = path.rfind('/');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path + ".1";
    return path.substr(0, dot) + ".1" + path.substr(dot);
}

bool append_log(const std::string& path, std::string_view text, size_t limit) {
    // The lock on the file itself orders writers and roll-overs of every process.
    UniqueFd fd;
    for (int attempt = 0; attempt < 4; ++attempt) {
        fd = open_locked(path);
        if (!fd) return false;
        if (still_at(fd.get(), path)) break;
        fd.reset();
    }
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && size_t(st.st_size) + text.size() > limit) {
        if (::rename(path.c_str(), earlier_log_file(path).c_str()) == 0) {
            fd = open_locked(path);  // the one we hold is the earlier file now; its lock goes with it
            if (!fd) return false;
        }
    }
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
