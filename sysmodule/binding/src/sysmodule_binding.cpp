#include "qorpxi/sysmodule_binding.h"

#include <vector>

namespace qor::sysmodule {
namespace {

// One view of HKLM: 0 is the caller's own, the WOW64 flags name the 32-bit or the 64-bit one.
std::string read_library(const std::string& key_path, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return {};
    std::string path;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, PXISA_SM_LIBRARY_VALUE, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        std::vector<BYTE> data(size + 1, 0);
        if (RegQueryValueExA(key, PXISA_SM_LIBRARY_VALUE, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
            // The stored text may or may not carry its terminator; stop at the first NUL.
            path.assign(reinterpret_cast<const char*>(data.data()));
        }
    }
    RegCloseKey(key);
    return path;
}

template <class Fn>
Fn resolve(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::string library_path(const std::string& vendor, const std::string& model) {
    const std::string key_path = std::string(PXISA_SM_REGISTRY_PATH) + "\\" + vendor + "\\" + model;
    // On 32-bit Windows the 64-bit flag is ignored and the second read repeats the first.
    const REGSAM other = sizeof(void*) == 4 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    std::string path = read_library(key_path, 0);
    if (path.empty()) path = read_library(key_path, other);
    return path;
}

BindStatus bind(const std::string& vendor, const std::string& model, Entries& out) {
    out = Entries{};
    const std::string path = library_path(vendor, model);
    if (path.empty()) return BindStatus::no_library;
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) return BindStatus::load_failed;
    Entries e;
    e.module = module;
    e.get_count = resolve<PFN_PXISA_SystemModule_GetCount>(module, "PXISA_SystemModule_GetCount");
    e.get_name = resolve<PFN_PXISA_SystemModule_GetName>(module, "PXISA_SystemModule_GetName");
    e.smbus_operation = resolve<PFN_PXISA_SystemModule_SMBusOperation>(module, "PXISA_SystemModule_SMBusOperation");
    e.get_information = resolve<PFN_PXISA_SystemModule_GetInformation>(module, "PXISA_SystemModule_GetInformation");
    e.get_chassis_eeprom =
        resolve<PFN_PXISA_SystemModule_GetChassisEEPROM>(module, "PXISA_SystemModule_GetChassisEEPROM");
    if (!e.get_count || !e.get_name || !e.smbus_operation) return BindStatus::missing_function;
    out = e;
    return BindStatus::ok;
}

}  // namespace qor::sysmodule
