// OpenChassis as an RPC method.
#include "qorsvc/method_registry.h"
#include "qorsvc/service_modules.h"
#include "svc/open_chassis.h"

namespace qor::svc {
namespace {

// Answers with the array [status, session]. With no host registered it gives the same -3 and -1 as
// a failed open.
Value OpenChassis(int chassis_number) {
    OpenChassisHost* host = service_open_chassis_host();
    if (!host) return Value::array({PXISA_TRIG_INVALID, -1});
    const OpenChassisResult r = open_chassis(service_chassis_table(), *host, chassis_number);
    return Value::array({r.status, r.session});
}

const char* const kParams[] = {"chassis"};
}  // namespace

void register_open_chassis_module() {
    // The static makes the registration run once, however often this function is called.
    static const bool done = methods().add("OpenChassis", kParams, &OpenChassis);
    (void)done;
}
}  // namespace qor::svc
