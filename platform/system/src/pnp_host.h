// qorsys's side of Plug and Play: the binding of device instances from the registry's Enum keys
// (the function driver's service started on demand), enumeration at boot, Pnp connections
// (SetupAPI snapshots), and the removal and power requests of qor-machine.
#pragma once

#include <cstdint>

#include "qorbase/fd.h"

namespace qor::sys {

// After the boot drivers: every function of the machine gets its node; bound ones start.
void pnp_boot();
// Serves one Pnp connection (hello already read) until the peer closes it; owns fd.
void serve_pnp(qor::base::UniqueFd fd);
// Win32 errors.
uint32_t pnp_remove(uint32_t bus, uint32_t device, uint32_t function);
uint32_t pnp_power(uint32_t state);

}  // namespace qor::sys
