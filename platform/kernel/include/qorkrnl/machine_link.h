// The hardware under the HAL: the simulated machine the port, bus-data and WMI calls of drivers
// reach. qorsys attaches the machine of its root at boot; tests attach one of their own.
#pragma once

#include "qorkrnl/host.h"

namespace qor::machine {
class Machine;
}

namespace qor::kernel {

// Not owned; it must outlive every driver call that may reach it. Null detaches: ports then read
// all ones, PCI buses do not exist and the SMBIOS block is not found.
QORKRNL_API void set_machine(qor::machine::Machine* machine);
QORKRNL_API qor::machine::Machine* machine();

}  // namespace qor::kernel
