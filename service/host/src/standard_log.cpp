// The framework's standard log: a file and standard output, the file limited to 10 MiB.
#include "qorsvc/service_host.h"

#include <qorbase/root.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <climits>
#include <memory>
#include <vector>

namespace qor::svc {

namespace {
constexpr std::size_t kLogLimit = 10485760;

std::optional<std::string> program_folder() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::nullopt;
    std::string exe(path, static_cast<std::size_t>(n));
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return exe.substr(0, slash);
}
}  // namespace

std::optional<std::string> default_log_path() {
    if (auto in_root = qor::base::windows_to_host("C:\\Temp\\QORPXITrigMgrSvc.log")) return in_root;
    if (auto folder = program_folder()) return *folder + "/QORPXITrigMgrSvc.log";
    return std::nullopt;
}

void setup_standard_log() {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (auto path = default_log_path()) {
        try {
            // One earlier file is kept when the limit is reached.
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(*path, kLogLimit, 1));
        } catch (const spdlog::spdlog_ex&) {
            // No writable file: standard output alone.
        }
    }
    auto logger = std::make_shared<spdlog::logger>("QORPXITrigMgrSvc", sinks.begin(), sinks.end());
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace qor::svc
