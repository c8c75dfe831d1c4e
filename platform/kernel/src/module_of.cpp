// Which driver module an address belongs to: the host takes back what an unloading driver left
// running before its code goes away.
#include <dlfcn.h>
#include <link.h>

#include "devices.h"
#include "internal.h"

namespace qor::kernel {

bool in_module(const void* addr, void* module) {
    if (!addr || !module) return false;
    Dl_info info;
    link_map* map = nullptr;
    if (!::dladdr1(addr, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return false;
    // glibc's dlopen handle is the module's link map.
    return static_cast<void*>(map) == module;
}

bool take_back_pending_operations(const std::string& service, void* module) {
    size_t timers = cancel_timers_of(module);
    size_t interrupts = disconnect_interrupts_of(module);
    size_t dpcs = remove_dpcs_of(module);
    size_t threads = system_threads_of(module);
    if (timers + interrupts + dpcs + threads) {
        report_bug_check("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS",
                         "driver " + service + " left " + std::to_string(timers) + " timer(s), " +
                             std::to_string(dpcs) + " DPC(s), " + std::to_string(interrupts) +
                             " interrupt(s) connected and " + std::to_string(threads) + " system thread(s) running" +
                             (threads ? "; its code stays loaded" : ""));
    }
    return threads == 0;
}

}  // namespace qor::kernel
