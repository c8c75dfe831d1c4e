// The Windows side of OpenChassis: the description files in the Windows directory and the
// system module drivers named in the registry.
#include <windows.h>

#include <string>

#include "qorpxi/sysmodule_binding.h"
#include "svc/open_chassis.h"

namespace qor::svc {
namespace {

class Win32Host final : public OpenChassisHost {
public:
    std::optional<std::string> read_description(const std::string& file_name) override {
        char dir[260] = {};
        const UINT n = GetWindowsDirectoryA(dir, sizeof dir);
        if (n == 0 || n >= sizeof dir) return std::nullopt;
        const std::string path = std::string(dir) + "\\" + file_name;
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return std::nullopt;
        std::string text;
        char chunk[4096];
        DWORD got = 0;
        bool ok = true;
        while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr)) && got > 0) text.append(chunk, got);
        CloseHandle(file);
        if (!ok) return std::nullopt;
        return text;
    }

    std::optional<SystemModuleDriver> bind_system_module(const std::string& vendor, const std::string& model) override {
        // Drivers are never freed, so the bound entry points stay valid for the service's life.
        qor::sysmodule::Entries e;
        if (qor::sysmodule::bind(vendor, model, e) != qor::sysmodule::BindStatus::ok) return std::nullopt;
        return SystemModuleDriver{e.get_count, e.get_name, e.smbus_operation};
    }
};

}  // namespace

OpenChassisHost& win32_open_chassis_host() {
    static Win32Host host;
    return host;
}

void register_win32_open_chassis_host() { set_service_open_chassis_host(&win32_open_chassis_host()); }
}  // namespace qor::svc
