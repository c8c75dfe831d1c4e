// The standard keys of HKEY_LOCAL_MACHINE; what is already in the registry stays.
#include "registry_store.h"
#include "setup.h"

namespace {

namespace reg = qor::win::reg;

bool standard_keys(qor::setup::Context& ctx, std::string& error) {
    static constexpr const char* kKeys[] = {
        "HKEY_LOCAL_MACHINE\\SOFTWARE",
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node",
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services",
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control",
    };
    // A key that already exists reports created as false. When all four are present, changed
    // therefore stays as it was, and a refresh adds nothing.
    DWORD rc = reg::modify([](reg::Tree& tree, bool& changed) {
        for (const char* key : kKeys) {
            bool created = false;
            tree.create(key, &created);
            changed = changed || created;
        }
        return DWORD(ERROR_SUCCESS);
    });
    // A registry that does not parse gets its own message, because the user has to repair or
    // remove the file before a rerun can succeed.
    if (rc == ERROR_REGISTRY_CORRUPT) {
        error = ctx.root + "/registry.reg does not parse; fix it (qor-reg import tells where) or remove it";
        return false;
    }
    if (rc != ERROR_SUCCESS) {
        error = "cannot write " + ctx.root + "/registry.reg (error " + std::to_string(rc) + ")";
        return false;
    }
    ctx.note("registry ready");
    return true;
}

// Order 30 puts this ahead of the steps that write service and driver keys, which start at 200.
const qor::setup::Registration kRegistry{"registry", 30, standard_keys};

}  // namespace
