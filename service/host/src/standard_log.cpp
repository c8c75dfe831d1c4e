// The framework's standard log: a file and standard output, the file limited to 10 MiB.
#include "qorsvc/service_host.h"

#include <windows.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qor::svc {

namespace {
constexpr std::size_t kLogLimit = 10485760;
constexpr char kLogFolder[] = "C:\\Temp";
constexpr char kLogName[] = "QORPXITrigMgrSvc.log";

HANDLE open_for_append(const std::string& path) {
    return CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// "x.log" -> "x.1.log": the one earlier file kept.
std::string earlier_file(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto sep = path.find_last_of("\\/");
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path + ".1";
    return path.substr(0, dot) + ".1" + path.substr(dot);
}

// The log file, written through Win32 calls. When a line would take it past the limit, the file
// becomes the earlier file (replacing the one before) and a new file starts.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::string path, HANDLE file) : path_(std::move(path)), file_(file) {
        DWORD high = 0;
        const DWORD low = GetFileSize(file_, &high);
        size_ = low == INVALID_FILE_SIZE ? 0 : (uint64_t(high) << 32) | low;
    }
    ~RotatingFileSink() override {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (size_ > 0 && size_ + line.size() > kLogLimit) rotate();
        DWORD written = 0;
        if (file_ != INVALID_HANDLE_VALUE && WriteFile(file_, line.data(), DWORD(line.size()), &written, nullptr))
            size_ += written;
    }
    void flush_() override {
        if (file_ != INVALID_HANDLE_VALUE) FlushFileBuffers(file_);
    }

private:
    void rotate() {
        CloseHandle(file_);
        MoveFileExA(path_.c_str(), earlier_file(path_).c_str(), MOVEFILE_REPLACE_EXISTING);
        file_ = open_for_append(path_);
        size_ = 0;
    }

    std::string path_;
    HANDLE file_;
    uint64_t size_ = 0;  // 64 bits, as the file size is on a 32-bit build too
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
        HANDLE file = open_for_append(*path);
        if (file != INVALID_HANDLE_VALUE) sinks.push_back(std::make_shared<RotatingFileSink>(*path, file));
    }
    auto logger = std::make_shared<spdlog::logger>("QORPXITrigMgrSvc", sinks.begin(), sinks.end());
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace qor::svc
