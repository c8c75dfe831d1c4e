// The Plug and Play manager of the kernel host: one device node per PCI function of the attached
// machine (under the root complex), each with a PDO of the PCI bus driver; function drivers bound
// by the registry, added and started with the function's resources; interfaces; removal; power.
// qorsys drives it at boot, from qor-machine (removal, power) and at shutdown; SetupAPI reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qorkrnl/host.h"

namespace qor::kernel::pnp {

// The root complex every bus-0 function hangs under.
constexpr const char* kRootComplexId = "ACPI\\PNP0A08\\0";

// An interrupt line as the processor sees it: vector kInterruptVectorBase + line, at the device
// IRQL vector / 16. The translated interrupt descriptor of a start carries these.
constexpr uint32_t kInterruptVectorBase = 0x30;
constexpr uint32_t interrupt_vector(uint32_t line) { return kInterruptVectorBase + line; }
constexpr uint32_t interrupt_irql(uint32_t line) { return interrupt_vector(line) / 16; }

// What an installed INF leaves in a device instance's Enum key. Empty fields: not set.
struct Binding {
    std::string service;
    std::string class_name;
    std::string class_guid;
    std::string description;
    std::string manufacturer;
};
// Reads a device instance's binding; when it names a service, makes sure that driver is loaded.
using Resolver = std::function<Binding(const std::string& instance_id)>;

enum class DeviceState : uint32_t { present = 0, added = 1, started = 2 };

struct DeviceInfo {
    std::string instance_id;
    std::string parent_id;
    std::string enumerator;  // "PCI", or "ACPI" for the root complex
    std::string description, class_name, class_guid, manufacturer, location;
    std::vector<std::string> hardware_ids, compatible_ids;
    std::string pdo_name;  // "\Device\NTPNP_PCI0001"; empty for the root complex
    std::string service;   // the function driver bound to it; empty when none
    uint32_t bus_number = 0;
    uint32_t address = 0;  // device << 16 | function
    uint32_t ui_number = 0;
    DeviceState state = DeviceState::present;
    int32_t start_status = 0;  // the last start's final status (0 before any start)
};

struct InterfaceInfo {
    std::string class_guid;   // "{5c71e2a4-93d0-4b6f-8e21-07a9c4d3b158}"
    std::string path;         // the user-mode path: "\\?\pci#ven_...#{guid}\Reference"
    std::string kernel_name;  // the symbolic link name drivers get: "\??\PCI#VEN_...#{guid}\Reference"
    std::string instance_id;
    bool enabled = false;
};

QORKRNL_API void set_resolver(Resolver resolver);
// Finds the functions of the attached machine that have no node yet: PDO, binding, AddDevice,
// start. Functions without a driver stay present only.
QORKRNL_API void enumerate();
// The card at bus:device.function was pulled (the machine is told too): surprise removal, the
// open handles closed, removal, the PDO deleted; a bridge takes every device below it along.
// STATUS_NO_SUCH_DEVICE when there is none.
QORKRNL_API int32_t remove_device(uint8_t bus, uint8_t device, uint8_t function);
// Every stack removed (qorsys shutdown).
QORKRNL_API void remove_all();
// System power state 1 (working) or 4 (sleeping S3) down every stack that has a driver: a query
// first when going to sleep (a veto stops it: nothing is set), then the set. Returns the status.
QORKRNL_API int32_t set_system_power(int state);

QORKRNL_API std::vector<DeviceInfo> devices();
QORKRNL_API std::vector<InterfaceInfo> interfaces();
// Live objects the manager holds (device nodes, PDOs, interfaces, driver-object extensions), for
// tests that look for leaks across cycles.
QORKRNL_API size_t object_count();

}  // namespace qor::kernel::pnp
