// The scan as the service runs it: once on the server thread before the port opens, and the two
// RPC methods that answer its results.
#include <exception>
#include <string>

#include "qorsvc/method_registry.h"
#include "qorsvc/pci_scan.h"
#include "qorsvc/service_modules.h"

namespace qor::svc::scan {
namespace {

Value to_value(const ScanResult& r) {
    Value v = Value::array();
    for (const auto& list : r) v.push_back(Value(list));
    return v;
}

Value Chassis_GetCount(std::string key) { return to_value(chassis_scan_result(key)); }
Value Peripheral_GetCount(std::string key) { return to_value(peripheral_scan_result(key)); }

void run_startup_scan() {
    try {
        startup_scan();
    } catch (const std::exception&) {
        // An allocation failure mid-scan leaves whatever results were stored; the port still opens.
    }
}

}  // namespace
}  // namespace qor::svc::scan

namespace qor::svc {

void register_scan_module() {
    using namespace scan;
    static const bool done = qor::svc::methods().add("Chassis_GetCount", {"key"}, &Chassis_GetCount) &&
                             qor::svc::methods().add("Peripheral_GetCount", {"key"}, &Peripheral_GetCount) &&
                             qor::svc::add_startup_task(&run_startup_scan);
    (void)done;
}

}  // namespace qor::svc
