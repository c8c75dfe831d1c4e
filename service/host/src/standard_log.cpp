// The framework's standard log: a file and standard output, the file limited to 10 MiB.
#include "qorsvc/service_host.h"

#include <windows.h>

#include "qorpxi/rolling_file.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <vector>

namespace qor::svc {

namespace {
constexpr char kLogFolder[] = "C:\\Temp";
constexpr char kLogName[] = "QORPXITrigMgrSvc.log";

// The log file, written through Win32 calls and rolled over at the limit.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RotatingFileSink(qor::log::RollingFile& file) { file_.take(file); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        file_.write(line.data(), line.size());
    }
    void flush_() override { file_.flush(); }

private:
    qor::log::RollingFile file_;
};

// The program's own folder, as GetModuleFileNameA names it.
std::optional<std::string> program_folder() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return std::nullopt;
    const std::string exe(path, n);
    const auto sep = exe.find_last_of("\\/");
    if (sep == std::string::npos) return std::nullopt;
    return exe.substr(0, sep + 1);
}
}  // namespace

std::optional<std::string> default_log_path() {
    // C:\Temp is made when missing; when there is no drive C: to make it on, the program's folder.
    if (CreateDirectoryA(kLogFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return std::string(kLogFolder) + "\\" + kLogName;
    if (auto folder = program_folder()) return *folder + kLogName;
    return std::nullopt;
}

void setup_standard_log() {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (auto path = default_log_path()) {
        // No writable file: standard output alone.
        qor::log::RollingFile file;
        if (file.open(*path, true)) sinks.push_back(std::make_shared<RotatingFileSink>(file));
    }
    auto logger = std::make_shared<spdlog::logger>("QORPXITrigMgrSvc", sinks.begin(), sinks.end());
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace qor::svc
