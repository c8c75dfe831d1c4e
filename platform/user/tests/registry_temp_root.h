// A fresh system root per test: registry and profile tests run in parallel and leave nothing behind.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qorbase/root.h"

namespace qor::test {

class TempRoot {
public:
    TempRoot() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable local
        // array. The pointer it returns refers to that array, which is why the name is copied into
        // path_.
        char tmpl[] = "/tmp/qor-reg-test.XXXXXX";
        char* dir = ::mkdtemp(tmpl);
        if (!dir) throw std::runtime_error("mkdtemp failed");
        path_ = dir;
        std::filesystem::create_directories(path_ + "/drive_c/Windows");
        qor::base::set_root(path_);
    }
    ~TempRoot() {
        // With the error_code overload a failed removal is recorded in ec and ignored instead of
        // being thrown out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would own the same directory, and whichever object died first would delete it under
    // the other.
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }
    void write(const std::string& rel, const std::string& text) const {
        std::ofstream(file(rel), std::ios::binary) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(file(rel), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};

}  // namespace qor::test
