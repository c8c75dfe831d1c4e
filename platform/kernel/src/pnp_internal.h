// Between the Plug and Play manager (pnp.cpp) and the PCI bus driver (pci_bus.cpp).
#pragma once

#include <vector>

#include "internal.h"
#include "qorkrnl/pnp.h"
#include "qorkrnl/hardware.h"

namespace qor::kernel::pci {

// The raw and translated CM_RESOURCE_LIST of a function, in the hardware's order of its
// resources; an empty list for a function without any.
void resources(const Hardware& hw, const PciAddress& a, std::vector<uint8_t>& raw, std::vector<uint8_t>& translated);

// Creates the PDO of a node under the PCI bus driver; `context` comes back from pdo_context.
NTSTATUS create_pdo(void* context, unsigned number, PDEVICE_OBJECT* pdo);
void* pdo_context(PDEVICE_OBJECT device);  // null for a device that is no PCI PDO

}  // namespace qor::kernel::pci
