// A fresh system root per test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "qorbase/root.h"

namespace qor::test {

class TempRoot {
public:
    TempRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qorsync.XXXXXX").string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
        qor::base::set_root(path_);
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline bool shm_exists(const std::string& shm_name) {
    struct stat st;
    return stat(("/dev/shm" + shm_name).c_str(), &st) == 0;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qor::test
