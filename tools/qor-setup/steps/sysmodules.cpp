// The system module drivers: installed into the system folders, and registered as a PXI resource
// manager would register them, under SOFTWARE\PXISA\Services\System Modules\<vendor>\<model>,
// "Library", in both registry views, for the slot-1 modules the root's machine has.
#include <unistd.h>

#include <vector>

#include "qormachine/machine.h"
#include "registry_store.h"
#include "setup.h"

namespace {

namespace reg = qor::win::reg;

constexpr const char* kView64 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\PXISA\\Services\\System Modules";
constexpr const char* kView32 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\PXISA\\Services\\System Modules";

// A driver this setup knows: the module model it serves and where each view's caller loads it.
struct Driver {
    const char* model;    // slot-1 model text in the system description
    const char* built64;  // under <build>/lib
    const char* built32;  // under <build>/lib, or null: the 64-bit build serves both views
    const char* windows64;
    const char* windows32;
};

// QORPXIeSMDu ships 32-bit only; here it is built 64-bit, which runs natively on this 64-bit
// system, so both views name it.
const Driver kDrivers[] = {
    {"KQE-8426", "QORPXIeSMDu.dll", nullptr, "C:\\Windows\\System32\\QORPXIeSMDu.dll",
     "C:\\Windows\\System32\\QORPXIeSMDu.dll"},
    {"LQV05", "ZNDPXIeSMu.dll", "wow64/ZNDPXIeSMu.dll", "C:\\Windows\\System32\\ZNDPXIeSMu.dll",
     "C:\\Windows\\SysWOW64\\ZNDPXIeSMu.dll"},
};

bool built(const qor::setup::Context& ctx, const char* file) {
    return file && ::access((ctx.lib_dir() + "/" + file).c_str(), R_OK) == 0;
}

bool install_sysmodule_drivers(qor::setup::Context& ctx, std::string& error) {
    for (const Driver& d : kDrivers) {
        if (!built(ctx, d.built64)) {
            ctx.note(std::string(d.built64) + " not installed: it is not built in " + ctx.build_dir);
            continue;
        }
        if (!ctx.install_module(d.built64, d.windows64, error)) return false;
        if (d.built32 && built(ctx, d.built32) && !ctx.install_module(d.built32, d.windows32, error)) return false;
    }
    return true;
}

bool set_library(const std::string& view, const std::string& vendor, const std::string& model,
                 const std::string& library, std::string& error) {
    const std::string key = view + "\\" + vendor + "\\" + model;
    const DWORD rc = reg::set_string(key, "Library", library);
    if (rc != ERROR_SUCCESS) error = "cannot write Library of " + key + " (error " + std::to_string(rc) + ")";
    return rc == ERROR_SUCCESS;
}

// What a previous machine of this root registered and this one lacks is removed, so that a
// refreshed root binds only what its machine has.
bool register_sysmodule_drivers(qor::setup::Context& ctx, std::string& error) {
    std::string why;
    auto m = qor::machine::Machine::load_file(ctx.root + "/machine.json", &why);
    if (!m) {
        error = "cannot register the system module drivers: " + why;
        return false;
    }
    for (const Driver& d : kDrivers) {
        std::vector<std::string> vendors;
        for (const auto& c : m->chassis())
            if (c.slot1_model == d.model && !c.slot1_vendor.empty()) vendors.push_back(c.slot1_vendor);
        for (const char* view : {kView64, kView32}) {
            std::vector<std::string> known;
            reg::list_subkeys(view, known);
            for (const auto& vendor : known) {
                bool keep = false;
                for (const auto& v : vendors) keep = keep || qor::base::iequals(v, vendor);
                if (!keep) reg::delete_tree(std::string(view) + "\\" + vendor + "\\" + d.model);
            }
        }
        if (vendors.empty()) continue;
        const bool have32 = d.built32 ? built(ctx, d.built32) : built(ctx, d.built64);
        for (const auto& vendor : vendors) {
            if (built(ctx, d.built64) && !set_library(kView64, vendor, d.model, d.windows64, error)) return false;
            if (have32 && !set_library(kView32, vendor, d.model, d.windows32, error)) return false;
            ctx.note(std::string("system module driver for ") + vendor + " " + d.model + ": " + d.windows64 +
                     (have32 ? std::string(", 32-bit view: ") + d.windows32 : std::string()));
        }
    }
    return true;
}

const qor::setup::Registration kInstall{"sysmodule-drivers", 140, install_sysmodule_drivers};
const qor::setup::Registration kRegister{"sysmodule-registry", 310, register_sysmodule_drivers};

}  // namespace
