// The one place the service's modules are registered, in an order that does not depend on how
// they were linked: the Windows host OpenChassis works through, the methods, then the KQV20 bridge handlers before the
// start-up scan that calls them.
#include "qorsvc/service_modules.h"

namespace qor::svc {

void register_service_modules() {
    register_win32_open_chassis_host();
    register_open_chassis_module();
    register_line_module();
    register_kqv20_scan_module();
    register_scan_module();
}

}  // namespace qor::svc
