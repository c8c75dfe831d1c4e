// The engine's and the scans' view of the hardware, through the HAL: port I/O, busy waits on the
// performance counter, and PCI configuration reads.
#pragma once

#include <ntddk.h>

#include "platform_info.h"
#include "smbus_engine.h"

namespace smbhost {

class HalHardware final : public Hardware {
public:
    uint8_t in8(uint32_t port) override;
    void out8(uint32_t port, uint8_t value) override;
    uint32_t in32(uint32_t port) override;
    void out32(uint32_t port, uint32_t value) override;
    // Spins on KeQueryPerformanceCounter; never sleeps or yields.
    void delay_us(uint32_t microseconds) override;
};

class HalPciConfig final : public PciConfig {
public:
    uint32_t read(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length) override;
};

}  // namespace smbhost
