// QORPXIeP.dll: the three PXISA_PeripheralModule_* exports over the process-wide module table.
#include "qorpxi/pxisa_peripheral.h"

#include <qorwin/exports.h>

#include <mutex>
#include <qorbase/guarded.h>
#include <optional>

#include "module_table.h"
#include "setupapi_interfaces.h"

// The same three routines also under their decorated standard-call names, and by ordinal.
QOR_EXPORT_TABLE(
    "301 PXISA_PeripheralModule_GetCount PXISA_PeripheralModule_GetCount\n"
    "302 PXISA_PeripheralModule_GetName PXISA_PeripheralModule_GetName\n"
    "303 PXISA_PeripheralModule_GetInformation PXISA_PeripheralModule_GetInformation\n"
    "304 _QOR_pm_GetCount@12 PXISA_PeripheralModule_GetCount\n"
    "305 _QOR_pm_GetInformation@16 PXISA_PeripheralModule_GetInformation\n"
    "306 _QOR_pm_GetName@20 PXISA_PeripheralModule_GetName\n")

namespace {

using namespace qor::peripheral_enum;

// The table of the last scan that found instruments; none before. Guarded by lock.
struct ProcessState {
    // Held for the rest of an export once its first argument checks pass, device scan included, so
    // a name or information call waits for a running count and can't read a table that is being
    // moved in.
    std::mutex lock;
    std::optional<ModuleTable> table;
};

// A function-local static is built at the first call, and the language makes that construction
// thread-safe, so two first calls at once still share one mutex.
ProcessState& state() {
    static ProcessState s;
    return s;
}

}  // namespace

extern "C" __declspec(dllexport) int32_t WINAPI
    PXISA_PeripheralModule_GetCount(const char* vendor, const char* model, uint32_t* count) {
    return qor::guarded(-1, [&]() -> int32_t {
        if (!is_vendor_and_model(vendor, model) || !count) return -1;
        ProcessState& s = state();
        std::lock_guard guard(s.lock);
        // Built anew for this count, so it lists the instruments present now. Declared after the
        // guard, it is destroyed while the lock is still held.
        SetupApiMessageInterfaces interfaces;
        // scan sets its count before it allocates the table; going through a local leaves the
        // caller's count alone when that allocation fails.
        uint32_t found = 0;
        if (!scan(interfaces, s.table, found)) return -1;
        *count = found;
        return 0;
    });
}

extern "C" __declspec(dllexport) int32_t WINAPI
    PXISA_PeripheralModule_GetName(const char* vendor, const char* model, int32_t index, char* name, char* resource) {
    return qor::guarded(-1, [&]() -> int32_t {
        if (!is_vendor_and_model(vendor, model)) return -1;
        ProcessState& s = state();
        std::lock_guard guard(s.lock);
        return s.table && name_of(*s.table, index, name, resource) ? 0 : -1;
    });
}

extern "C" __declspec(dllexport) int32_t WINAPI
    PXISA_PeripheralModule_GetInformation(const char* module_name, const char*, int32_t attribute, uint32_t* value) {
    return qor::guarded(-1, [&]() -> int32_t {
        if (!value) return -1;
        ProcessState& s = state();
        std::lock_guard guard(s.lock);
        if (!s.table) return -1;
        uint32_t answer = 0;
        const Answer a = information(*s.table, module_name, attribute, answer);
        // Attribute 104 comes back as zero_refused: the caller gets 0 in value and still -1 as
        // status. A plain refusal, such as attribute 103, leaves value as it was.
        if (a != Answer::refused) *value = answer;
        return a == Answer::value ? 0 : -1;
    });
}
