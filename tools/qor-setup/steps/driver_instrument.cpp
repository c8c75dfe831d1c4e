// The instrument driver in C:\Windows\System32\drivers, registered as a demand-start kernel-driver
// service, and bound to every instrument of the root's machine the way installing its INF leaves
// it: each device instance's Enum key names the service, its setup class and description. qorsys
// loads the driver when Plug and Play finds a bound device at boot.
#include <unistd.h>
#include <winsvc.h>

#include "qormachine/machine.h"
#include "qormachine/pnp_ids.h"
#include "registry_store.h"
#include "setup.h"

namespace {

constexpr const char* kBuilt = "qorpxi.sys";
constexpr const char* kImage = "C:\\Windows\\System32\\drivers\\qorpxi.sys";
constexpr const char* kServiceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qorpxi";
constexpr const char* kEnumKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\";
// The setup class the driver's INF declares for the maker's instruments.
constexpr const char* kClass = "PXIInstrument";
constexpr const char* kClassGuid = "{8c4d2a91-5e3b-4f07-9a6c-1d2e3f405b6a}";

bool install_instrument_driver(qor::setup::Context& ctx, std::string& error) {
    if (::access((ctx.lib_dir() + "/" + kBuilt).c_str(), R_OK) != 0) {
        ctx.note("not installing the instrument driver: " + ctx.lib_dir() + "/" + kBuilt + " is not built");
        return true;
    }
    std::string why;
    auto m = qor::machine::Machine::load_file(ctx.root + "/machine.json", &why);
    if (!m) {
        error = "cannot bind the instrument driver: " + why;
        return false;
    }
    if (!ctx.install_module(kBuilt, kImage, error)) return false;
    namespace reg = qor::win::reg;
    DWORD rc = reg::set_dword(kServiceKey, "Type", SERVICE_KERNEL_DRIVER);
    if (rc == ERROR_SUCCESS) rc = reg::set_dword(kServiceKey, "Start", SERVICE_DEMAND_START);
    if (rc == ERROR_SUCCESS) rc = reg::set_dword(kServiceKey, "ErrorControl", SERVICE_ERROR_NORMAL);
    if (rc == ERROR_SUCCESS)
        rc = reg::set_string(kServiceKey, "ImagePath", "System32\\drivers\\qorpxi.sys", REG_EXPAND_SZ);
    int bound = 0;
    for (auto& id : qor::machine::pnp_identities(*m)) {
        if (rc != ERROR_SUCCESS) break;
        bool instrument = false;
        for (auto& in : m->instruments()) instrument |= in.address == id.pci && in.vendor == qor::machine::kQorVendorId;
        if (!instrument) continue;
        const std::string key = kEnumKey + id.instance_id;
        std::string model;
        for (auto& in : m->instruments())
            if (in.address == id.pci) model = in.model;
        rc = reg::set_string(key, "Service", "qorpxi");
        if (rc == ERROR_SUCCESS) rc = reg::set_string(key, "Class", kClass);
        if (rc == ERROR_SUCCESS) rc = reg::set_string(key, "ClassGUID", kClassGuid);
        if (rc == ERROR_SUCCESS)
            rc = reg::set_string(key, "DeviceDesc", "QOR Instruments " + model + " PXI Express instrument");
        if (rc == ERROR_SUCCESS) rc = reg::set_string(key, "Mfg", "QOR Instruments Corporation");
        ++bound;
    }
    if (rc != ERROR_SUCCESS) {
        error = "cannot register the instrument driver (error " + std::to_string(rc) + ")";
        return false;
    }
    ctx.note(std::string("instrument driver installed: ") + kImage + ", bound to " + std::to_string(bound) +
             " instrument(s)");
    return true;
}

// After the machine step (it reads the root's machine).
const qor::setup::Registration kInstrumentDriver{"driver-instrument", 310, install_instrument_driver};

}  // namespace
