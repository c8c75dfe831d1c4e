// How Windows names and classes the PCI functions of a machine: the identity the PCI bus driver
// gives each one, and what machine.inf installs for bridges and chipset functions. The kernel
// host's PCI bus driver reports it; qor-setup and tests use it to write a device's Enum key.
#pragma once

#include <string>
#include <vector>

#include "qormachine/machine.h"

namespace qor::machine {

// The root complex every bus-0 function hangs under, and the root of the device tree above it.
constexpr const char* kPnpRootComplexId = "ACPI\\PNP0A08\\0";
constexpr const char* kPnpRootId = "HTREE\\ROOT\\0";
// Setup class System, where machine.inf puts bridges and chipset functions.
constexpr const char* kPnpSystemClassGuid = "{4d36e97d-e325-11ce-bfc1-08002be10318}";

struct PnpIdentity {
    PciAddress pci;
    int depth = 0;            // bridges above it
    std::string instance_id;  // "PCI\VEN_1B5A&DEV_4120&SUBSYS_41201B5A&REV_01\5&0A1B2C3D&0&68"
    std::string parent_id;    // the bridge above, or the root complex
    std::string enumerator;   // "PCI"
    std::vector<std::string> hardware_ids, compatible_ids;
    std::string description;  // machine.inf's for System devices, else the bus driver's generic one
    std::string class_name, class_guid, manufacturer;  // empty unless machine.inf installs it
    std::string location;                              // "PCI bus 8, device 13, function 0"
    uint32_t bus_number = 0;
    uint32_t address = 0;  // device << 16 | function
    uint32_t ui_number = 0;
};

// Every function of the machine, in bus, device, function order.
std::vector<PnpIdentity> pnp_identities(const Machine& m);

}  // namespace qor::machine
