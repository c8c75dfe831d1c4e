// The trigger state driver in C:\Windows\System32\drivers, registered as a kernel-driver service
// that qorsys loads at boot.
#include <unistd.h>
#include <winsvc.h>

#include "registry_store.h"
#include "setup.h"

namespace {

constexpr const char* kBuilt = "QORTMDRVSYS.sys";
constexpr const char* kImage = "C:\\Windows\\System32\\drivers\\QORTMDRVSYS.sys";
constexpr const char* kServiceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QORTMDRVSYS";

bool install_trigger_state_driver(qor::setup::Context& ctx, std::string& error) {
    if (::access((ctx.lib_dir() + "/" + kBuilt).c_str(), R_OK) != 0) {
        ctx.note("not installing the trigger state driver: " + ctx.lib_dir() + "/" + kBuilt + " is not built");
        return true;
    }
    if (!ctx.install_module(kBuilt, kImage, error)) return false;
    struct Dword {
        const char* name;
        DWORD value;
    };
    const Dword dwords[] = {{"Type", SERVICE_KERNEL_DRIVER}, {"Start", SERVICE_SYSTEM_START},
                            {"ErrorControl", SERVICE_ERROR_NORMAL}};
    DWORD rc = ERROR_SUCCESS;
    for (const auto& d : dwords)
        if (rc == ERROR_SUCCESS) rc = qor::win::reg::set_dword(kServiceKey, d.name, d.value);
    if (rc == ERROR_SUCCESS)
        rc = qor::win::reg::set_string(kServiceKey, "ImagePath", "System32\\drivers\\QORTMDRVSYS.sys", REG_EXPAND_SZ);
    if (rc == ERROR_SUCCESS) rc = qor::win::reg::set_string(kServiceKey, "DisplayName", "QORTMDRVSYS");
    if (rc != ERROR_SUCCESS) {
        error = "cannot register the trigger state driver under " + std::string(kServiceKey) + " (error " +
                std::to_string(rc) + ")";
        return false;
    }
    ctx.note(std::string("trigger state driver installed: ") + kImage + ", started at boot");
    return true;
}

const qor::setup::Registration kTriggerStateDriver{"driver-trigger-state", 210, install_trigger_state_driver};

}  // namespace
