// QORPXIeC.dll: the two PXISA_Chassis_* exports over the process-wide discovery results.
#include "qorpxi/pxisa_chassis.h"

#include <mutex>
#include <qorbase/guarded.h>

#include "chassis_answers.h"
#include "chassis_discovery.h"
#include "setupapi_devices.h"

namespace {

using namespace qor::chassis_enum;

// Kept for the life of the process after the first successful discovery; guarded by lock.
struct ProcessState {
    std::mutex lock;
    ChassisResults results;
    bool discovered = false;
};

ProcessState& state() {
    static ProcessState s;
    return s;
}

}  // namespace

extern "C" __declspec(dllexport) int32_t WINAPI
    PXISA_Chassis_GetCount(const char* vendor, const char* model, uint32_t* count) {
    return qor::guarded(-1, [&]() -> int32_t {
        if (!is_vendor(vendor) || !count) return -1;
        *count = 0;
        ProcessState& s = state();
        std::lock_guard guard(s.lock);
        if (!s.discovered) {
            SetupApiPciDevices devices;
            if (!discover_chassis(devices, s.results)) return -1;
            s.discovered = true;
        }
        return count_of_model(s.results, model, *count) ? 0 : -1;
    });
}

extern "C" __declspec(dllexport) int32_t WINAPI
    PXISA_Chassis_GetPCIRootBusNumber(const char* vendor, const char* model, int32_t root_index, int32_t chassis_index,
                                      uint32_t* bus_number) {
    return qor::guarded(-1, [&]() -> int32_t {
        if (!is_vendor(vendor) || !bus_number) return -1;
        ProcessState& s = state();
        std::lock_guard guard(s.lock);
        // Nothing is answered before a discovery has succeeded.
        if (!s.discovered) return -1;
        return root_bus_of_model(s.results, model, root_index, chassis_index, *bus_number) ? 0 : -1;
    });
}
