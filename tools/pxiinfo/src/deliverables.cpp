/*
 * Loads the PXI libraries on first use and hands out structs of function pointers, one per trigger
 * manager path and one each for the chassis and peripheral libraries. Results are kept for the
 * life of the process, failures included, so a library that did not load is not tried again.
 * Callers check the error before using a pointer. The lock covers loading and lookup, not the
 * calls made through the pointers.
 */
#include "deliverables.h"

#include <map>
#include <mutex>

#include "qorpxi/trigger_binding.h"

namespace qor::pxiinfo {
namespace {

// One GetProcAddress per entry; the first missing name is the error.
struct Entry {
    const char* name;
    // Where the address goes: a function pointer inside the caller's struct, seen as void*.
    void** slot;
};

std::string bind_all(const std::string& path, std::initializer_list<Entry> entries) {
    // The module is not freed, because the pointers taken from it stay in use.
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) return "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    for (const Entry& e : entries) {
        *e.slot = reinterpret_cast<void*>(GetProcAddress(module, e.name));
        // Slots filled before the missing name keep their addresses, so the error text, not a
        // non-null pointer, tells whether binding succeeded.
        if (!*e.slot) return path + " lacks " + e.name;
    }
    return {};
}

// Lets one Entry list fill pointers of different function types.
template <class T>
void** slot(T& fn) {
    return reinterpret_cast<void**>(&fn);
}

std::mutex g_lock;  // guards the three caches below

}  // namespace

const TriggerApi& trigger_api(const std::string& path) {
    static std::map<std::string, TriggerApi> cache;
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    TriggerApi a;
    a.path = path;
    a.error = bind_all(path, {{"PXISA_ChassisTrig_OpenChassis", slot(a.open)},
                              {"PXISA_ChassisTrig_CloseChassis", slot(a.close)},
                              {"PXISA_ChassisTrig_GetLineInformation", slot(a.info)},
                              {"PXISA_ChassisTrig_ClearAllRoutesAndReservations", slot(a.clear_all)}});
    // Map elements do not move when others are added, so the returned reference stays valid.
    return cache.emplace(path, a).first->second;
}

const ChassisEnumApi& chassis_enum_api() {
    static ChassisEnumApi a;
    static bool loaded = false;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!loaded) {
        a.error = bind_all(kChassisDll, {{"PXISA_Chassis_GetCount", slot(a.get_count)},
                                         {"PXISA_Chassis_GetPCIRootBusNumber", slot(a.root_bus)}});
        loaded = true;
    }
    return a;
}

const PeripheralApi& peripheral_api() {
    static PeripheralApi a;
    static bool loaded = false;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!loaded) {
        a.error = bind_all(kPeripheralDll, {{"PXISA_PeripheralModule_GetCount", slot(a.get_count)},
                                            {"PXISA_PeripheralModule_GetName", slot(a.get_name)},
                                            {"PXISA_PeripheralModule_GetInformation", slot(a.get_information)}});
        loaded = true;
    }
    return a;
}

std::string trigger_manager_for(const std::string& model) { return trigbind::manager_for(model); }

}  // namespace qor::pxiinfo
