#include "log.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "qorbase/log_file.h"

namespace qor::sys {
namespace {

std::mutex g_lock;  // guards log_path()

// Never destroyed: connection threads may still log while main returns.
std::string& log_path() {
    static auto* path = new std::string;
    return *path;
}

}  // namespace

bool open_log(const std::string& path) {
    if (!qor::base::append_log(path, "")) return false;
    std::lock_guard lock(g_lock);
    log_path() = path;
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
    // One write per line: lines of different threads never interleave; the file stays bounded.
    if (!log_path().empty()) qor::base::append_log(log_path(), std::string_view(line, size_t(n)));
}

}  // namespace qor::sys
