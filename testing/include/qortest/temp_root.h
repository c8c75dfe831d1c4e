// A fresh system root per test, with drive C:'s Windows folders and the system folder as qor-setup
// makes them; it becomes this process's root (and its children's, through QORPXI_ROOT) and is
// removed with everything in it afterwards, so tests run in parallel and leave nothing behind.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "qorbase/root.h"

namespace qortest {

class TempRoot {
public:
    // What the root has besides C:\Windows: nothing (for tests of what makes the rest: qor-setup,
    // the registry, a log folder that is missing), the system folder with System32\drivers and
    // SysWOW64, or those and C:\Temp as well.
    enum class Folders { bare, windows, windows_and_temp };

    // bits: the emulated Windows' bitness written to config.ini; 0 leaves the default.
    explicit TempRoot(Folders folders = Folders::windows, int bits = 0) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qor-test.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        std::filesystem::create_directories(host("drive_c/Windows"));
        if (folders != Folders::bare)
            for (const char* d : {"system", "drive_c/Windows/System32/drivers", "drive_c/Windows/SysWOW64"})
                std::filesystem::create_directories(host(d));
        if (folders == Folders::windows_and_temp) std::filesystem::create_directories(host("drive_c/Temp"));
        if (bits != 0) write("config.ini", "[windows]\nbits=" + std::to_string(bits) + "\n");
        qor::base::set_root(path_);
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    // The host path of rel ("drive_c/Windows/System32/x.dll") under the root.
    std::string host(const std::string& rel) const { return path_ + "/" + rel; }
    std::string system32() const { return host("drive_c/Windows/System32"); }

    // Writes a file of the root (its folders made when missing); returns its host path.
    std::string write(const std::string& rel, const std::string& bytes) const {
        const std::filesystem::path to = host(rel);
        std::filesystem::create_directories(to.parent_path());
        std::ofstream(to, std::ios::binary) << bytes;
        return to.string();
    }
    // A file of the root, "" when missing.
    std::string read(const std::string& rel) const {
        std::ifstream in(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Copies a built file into a folder of the root (made when missing) under name; returns its
    // host path.
    std::string put(const std::string& built, const std::string& rel_dir, const std::string& name) const {
        std::filesystem::create_directories(host(rel_dir));
        const std::string to = host(rel_dir + "/" + name);
        std::filesystem::copy_file(built, to, std::filesystem::copy_options::overwrite_existing);
        return to;
    }
    // Copies a built module into C:\Windows\System32 and returns its Windows path.
    std::string install(const std::string& built, const std::string& windows_name) const {
        put(built, "drive_c/Windows/System32", windows_name);
        return "C:\\Windows\\System32\\" + windows_name;
    }

private:
    std::string path_;
};

}  // namespace qortest
