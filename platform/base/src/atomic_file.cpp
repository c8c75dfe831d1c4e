#include "qorbase/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qorbase/fd.h"

namespace qor::base {
namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace

int write_file_atomic(const std::string& path, std::string_view data, mode_t mode,
                      const std::function<bool(int fd)>& before_rename) {
    // The pid keeps two processes replacing the same file from writing into one temporary.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out) return errno;
    // open's mode is cut by the umask; the file gets the mode asked for.
    bool ok = ::fchmod(out.get(), mode) == 0 && write_all(out.get(), data) &&
              (!before_rename || before_rename(out.get())) && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (ok) return 0;
    int e = errno ? errno : EIO;
    ::unlink(tmp.c_str());
    return e;
}

}  // namespace qor::base
