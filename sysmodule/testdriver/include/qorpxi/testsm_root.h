// A fresh system root for tests that bind the test system module driver through the registry.
#pragma once

#include <windows.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qorbase/root.h"
#include "qorpxi/pxisa_sysmodule.h"
#include "qorpxi/testsm_state.h"

namespace qor::testsm {

class TestRoot {
public:
    TestRoot() {
        char tmpl[] = "/tmp/qor-testsm.XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (!dir) throw std::runtime_error("mkdtemp failed");
        path_ = dir;
        std::filesystem::create_directories(path_ + "/drive_c/Windows/System32");
        std::filesystem::create_directories(path_ + "/system");
        qor::base::set_root(path_);
        state_ = map_state(path_, true);
        if (!state_) throw std::runtime_error("no test driver state");
    }
    ~TestRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::string& path() const { return path_; }
    State& state() { return *state_; }

    // Copies a built module into C:\Windows\System32 and returns its Windows path.
    std::string install(const std::string& built, const std::string& windows_name) {
        std::filesystem::copy_file(built, path_ + "/drive_c/Windows/System32/" + windows_name,
                                   std::filesystem::copy_options::overwrite_existing);
        return "C:\\Windows\\System32\\" + windows_name;
    }
    void write_windows_file(const std::string& name, const std::string& bytes) {
        std::ofstream(path_ + "/drive_c/Windows/" + name, std::ios::binary) << bytes;
    }

    // Sets "Library" for vendor and model in one registry view (0, KEY_WOW64_32KEY or _64KEY).
    static bool register_library(const std::string& vendor, const std::string& model,
                                 const std::string& library, REGSAM view = 0) {
        const std::string key_path =
            std::string(PXISA_SM_REGISTRY_PATH) + "\\" + vendor + "\\" + model;
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0,
                            KEY_WRITE | view, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        const LSTATUS st =
            RegSetValueExA(key, PXISA_SM_LIBRARY_VALUE, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(library.c_str()), DWORD(library.size() + 1));
        RegCloseKey(key);
        return st == ERROR_SUCCESS;
    }

private:
    std::string path_;
    State* state_ = nullptr;
};

}  // namespace qor::testsm
