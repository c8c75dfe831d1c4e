// Chassis discovery over the present PCI devices: which devices it collects, which failures end
// it, and the chains it runs on the tree. The devices come through PciDevices, which the DLL
// implements with SetupAPI and the configuration manager and tests with tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chassis_tree.h"

namespace qor::chassis_enum {

// One pass over a device information set; destroying it destroys the set.
class PciDeviceWalk {
public:
    enum class Next { device, end, failed };
    virtual ~PciDeviceWalk() = default;
    // Moves to the next device: `end` when there are no more, `failed` on any other error.
    virtual Next next() = 0;
    // Reads of the current device; false when the read fails. The description grows to any length,
    // the class name is read into 32 bytes (empty for a device without one), the instance and
    // parent IDs into kInstanceIdSize bytes.
    virtual bool description(std::string& out) = 0;
    virtual bool class_name(std::string& out) = 0;
    virtual bool instance_id(std::string& out) = 0;
    virtual bool parent_id(std::string& out) = 0;
    virtual bool bus_number(uint32_t& out) = 0;
};

class PciDevices {
public:
    virtual ~PciDevices() = default;
    // The present devices enumerated by "PCI", all classes; null when the set can't be had.
    virtual std::unique_ptr<PciDeviceWalk> open() = 0;
};

// Chains A, B and C, then chain D. False, with `out` untouched, when the first pass fails;
// a failure in chain D's pass only leaves chain D empty.
bool discover_chassis(PciDevices& devices, ChassisResults& out);

// Chain D's own pass: only the 8240 bridges and 1E1E ports are collected.
ChainResult discover_lqv05_chassis(PciDevices& devices);

}  // namespace qor::chassis_enum
