// A fresh system root per test, with the folders the loader searches, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qor::test {

class TempRoot {
public:
    // bits: the emulated Windows' bitness written to config.ini; 0 leaves the default.
    explicit TempRoot(int bits = 0) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qormod.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        for (const char* d : {"drive_c/Windows/System32/drivers", "drive_c/Windows/SysWOW64",
                              "drive_c/Temp", "system"})
            std::filesystem::create_directories(dir_ / d);
        if (bits) write("config.ini", "[windows]\nbits=" + std::to_string(bits) + "\n");
        ::setenv("QORPXI_ROOT", dir_.c_str(), 1);
    }
    ~TempRoot() {
        ::unsetenv("QORPXI_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // The host path of rel ("drive_c/Windows/System32/x.dll") under the root.
    std::string host(const std::string& rel) const { return (dir_ / rel).string(); }

    // Copies a built file into a folder of the root (created when missing) under name.
    std::string put(const std::string& built, const std::string& rel_dir, const std::string& name) {
        std::filesystem::create_directories(dir_ / rel_dir);
        auto to = dir_ / rel_dir / name;
        std::filesystem::copy_file(built, to, std::filesystem::copy_options::overwrite_existing);
        return to.string();
    }

    std::string write(const std::string& rel, const std::string& bytes) {
        auto to = dir_ / rel;
        std::filesystem::create_directories(to.parent_path());
        std::ofstream(to, std::ios::binary) << bytes;
        return to.string();
    }

    std::string read(const std::string& rel) const {
        std::ifstream in(dir_ / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path dir_;
};

}  // namespace qor::test
