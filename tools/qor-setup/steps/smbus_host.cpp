// The SMBus host driver in C:\Windows\System32\drivers, registered as the kernel-driver service
// smbhost64 that qorsys loads at boot. On a machine without the chipset's SMBus host its load fails
// (sc query smbhost64 shows why) and qorsys goes on without it.
#include "setup.h"

namespace {

bool install_smbus_host_driver(qor::setup::Context& ctx, std::string& error) {
    return qor::setup::install_boot_driver(ctx, "smbhost64", "SMBus host driver", error);
}

const qor::setup::Registration kSmbusHostDriver{"driver-smbus-host", 205, install_smbus_host_driver};

}  // namespace
