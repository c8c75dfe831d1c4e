// How Windows names and classes the PCI functions of a machine: the identity the PCI bus driver
// gives each one, and what machine.inf installs for bridges and chipset functions. The kernel
// host's PCI bus driver reports it; qor-setup and tests use it to write a device's Enum key.
#pragma once

#include <string>
#include <vector>

#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"

namespace qor::machine {

// The root complex every bus-0 function hangs under, the root of the device tree above it and setup
// class System are the kernel host's (qorkrnl/pnp.h, qorkrnl/hardware.h).
constexpr const char* kPnpRootComplexId = qor::kernel::pnp::kRootComplexId;
using qor::kernel::kPnpRootId;
using qor::kernel::kPnpSystemClassGuid;
using qor::kernel::PnpIdentity;

// Every function of the machine, in bus, device, function order.
std::vector<PnpIdentity> pnp_identities(const Machine& m);

}  // namespace qor::machine
