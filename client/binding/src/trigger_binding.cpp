/*
 * Maps a chassis model to a DLL path, then loads that path and fills a table of function pointers,
 * handed over only when every lookup succeeds.
 */
#include "qorpxi/trigger_binding.h"

namespace qor::trigbind {
namespace {

// T comes from the field passed as fn, so name and field must belong together: the cast accepts
// any pairing.
template <class T>
bool resolve(HMODULE module, const char* name, T& fn) {
    fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return fn != nullptr;
}

}  // namespace

std::string manager_for(const std::string& model) {
    if (model == "KQV20") return kClientDll;
    if (model == "KQV20A" || model == "KQV11A") return kExpressDll;
    return {};
}

std::string bind(const std::string& path, Entries& out) {
    // Cleared first, so a failed bind leaves null pointers, not those of an earlier one.
    out = Entries{};
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) return "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    Entries e;
    e.module = module;
    // Stops at the first missing export; pointers found by then stay in the local e.
    if (resolve(module, "PXISA_ChassisTrig_OpenChassis", e.open) &&
        resolve(module, "PXISA_ChassisTrig_CloseChassis", e.close) &&
        resolve(module, "PXISA_ChassisTrig_SetReservation", e.reserve) &&
        resolve(module, "PXISA_ChassisTrig_SetReservationMultiple", e.reserve_many) &&
        resolve(module, "PXISA_ChassisTrig_SetRoute", e.route) &&
        resolve(module, "PXISA_ChassisTrig_ClearRoute", e.unroute) &&
        resolve(module, "PXISA_ChassisTrig_GetLineInformation", e.info) &&
        resolve(module, "PXISA_ChassisTrig_ClearAllRoutesAndReservations", e.clear)) {
        out = e;
        return {};
    }
    return path + " lacks a PXISA_ChassisTrig_* function";
}

}  // namespace qor::trigbind
