// A fresh system root with the test system module driver's shared state, for tests that bind that
// driver through the registry.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

#include "qorpxi/pxisa_sysmodule.h"
#include "qorpxi/testsm_state.h"
#include "qortest/temp_root.h"

namespace qor::testsm {

class TestRoot : public qortest::TempRoot {
public:
    TestRoot() : state_(map_state(path(), true)) {
        if (!state_) throw std::runtime_error("no test driver state");
    }

    State& state() { return *state_; }

    void write_windows_file(const std::string& name, const std::string& bytes) const {
        write("drive_c/Windows/" + name, bytes);
    }

    // Sets "Library" for vendor and model in one registry view (0, KEY_WOW64_32KEY or _64KEY).
    static bool register_library(const std::string& vendor, const std::string& model, const std::string& library,
                                 REGSAM view = 0) {
        const std::string key_path = std::string(PXISA_SM_REGISTRY_PATH) + "\\" + vendor + "\\" + model;
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        const LSTATUS st = RegSetValueExA(key, PXISA_SM_LIBRARY_VALUE, 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(library.c_str()), DWORD(library.size() + 1));
        RegCloseKey(key);
        return st == ERROR_SUCCESS;
    }

private:
    State* state_ = nullptr;
};

}  // namespace qor::testsm
