#include "log.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "qorbase/fd.h"

namespace qor::sys {
namespace {

std::mutex g_lock;  // guards log_fd()

// Never destroyed: connection threads may still log while main returns.
qor::base::UniqueFd& log_fd() {
    static auto* fd = new qor::base::UniqueFd;
    return *fd;
}

}  // namespace

bool open_log(const std::string& path) {
    qor::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) return false;
    std::lock_guard lock(g_lock);
    log_fd() = std::move(fd);
    return true;
}

void logf(const char* format, ...) {
    char line[2048];
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    tm local;
    ::localtime_r(&tv.tv_sec, &local);
    int n = int(::strftime(line, sizeof(line), "%Y-%m-%d %H:%M:%S", &local));
    n += ::snprintf(line + n, sizeof(line) - size_t(n), ".%03d ", int(tv.tv_usec / 1000));
    va_list ap;
    va_start(ap, format);
    int body = ::vsnprintf(line + n, sizeof(line) - size_t(n) - 1, format, ap);
    va_end(ap);
    if (body < 0) body = 0;
    n = std::min(int(sizeof(line)) - 2, n + body);
    line[n++] = '\n';
    std::lock_guard lock(g_lock);
    // One write per line with O_APPEND: lines of different threads never interleave.
    if (log_fd() && ::write(log_fd().get(), line, size_t(n)) < 0) {
    }
}

}  // namespace qor::sys
