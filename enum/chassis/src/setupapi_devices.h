// The present PCI devices as SetupAPI and the configuration manager report them.
#pragma once

#include "chassis_discovery.h"

namespace qor::chassis_enum {

class SetupApiPciDevices : public PciDevices {
public:
    std::unique_ptr<PciDeviceWalk> open() override;
};

}  // namespace qor::chassis_enum
