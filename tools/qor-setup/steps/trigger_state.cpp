// The trigger state driver in C:\Windows\System32\drivers, registered as a kernel-driver service
// that qorsys loads at boot.
#include "setup.h"

namespace {

bool install_trigger_state_driver(qor::setup::Context& ctx, std::string& error) {
    return qor::setup::install_boot_driver(ctx, "QORTMDRVSYS", "trigger state driver", error);
}

const qor::setup::Registration kTriggerStateDriver{"driver-trigger-state", 210, install_trigger_state_driver};

}  // namespace
