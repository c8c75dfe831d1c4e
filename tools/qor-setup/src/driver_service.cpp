// A kernel driver of the build, installed under System32\drivers and registered as a kernel-driver
// service that qorsys loads at boot.
#include <unistd.h>
#include <winsvc.h>

#include "registry_store.h"
#include "setup.h"

namespace qor::setup {

// The file is copied first and the registry values follow, so a failed copy returns before any
// service value is written.
bool install_boot_driver(Context& ctx, const std::string& service, const std::string& what, std::string& error) {
    const std::string built = service + ".sys";
    const std::string image = "System32\\drivers\\" + built;
    const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service;
    // Checked here because install_module treats an absent source as an error, while a driver that
    // was not built must let the remaining steps run.
    if (::access((ctx.lib_dir() + "/" + built).c_str(), R_OK) != 0) {
        ctx.note("not installing the " + what + ": " + ctx.lib_dir() + "/" + built + " is not built");
        return true;
    }
    if (!ctx.install_module(built, "C:\\Windows\\" + image, error)) return false;
    struct Dword {
        const char* name;
        DWORD value;
    };
    const Dword dwords[] = {
        {"Type", SERVICE_KERNEL_DRIVER}, {"Start", SERVICE_SYSTEM_START}, {"ErrorControl", SERVICE_ERROR_NORMAL}};
    DWORD rc = ERROR_SUCCESS;
    // Each write happens only while rc is ERROR_SUCCESS, so the first failure skips the rest and
    // its code is the one reported. Values written before it stay.
    for (const auto& d : dwords)
        if (rc == ERROR_SUCCESS) rc = qor::win::reg::set_dword(key, d.name, d.value);
    // ImagePath is relative to the Windows folder: smbhost64 gives System32\drivers\smbhost64.sys,
    // for the file copied to C:\Windows\System32\drivers\smbhost64.sys.
    if (rc == ERROR_SUCCESS) rc = qor::win::reg::set_string(key, "ImagePath", image, REG_EXPAND_SZ);
    if (rc == ERROR_SUCCESS) rc = qor::win::reg::set_string(key, "DisplayName", service);
    if (rc != ERROR_SUCCESS) {
        error = "cannot register the " + what + " under " + key + " (error " + std::to_string(rc) + ")";
        return false;
    }
    ctx.note("the " + what + " installed: C:\\Windows\\" + image + ", started at boot");
    return true;
}

}  // namespace qor::setup
