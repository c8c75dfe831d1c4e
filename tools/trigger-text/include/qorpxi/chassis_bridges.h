// The trigger-bridge device of a chassis as the tools reach it: through the system module driver
// that the PXI system description names for the chassis (its slot-1 controller's, else the
// chassis' own), whose SMBus operation takes the driver's own SMBus mutexes, as the trigger
// managers' accesses do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorpxi/sysmodule_binding.h"

namespace qor::trigtext {

class ChassisBridges {
public:
    // The chassis' system module, bound; nullopt with the reason in `error` when the description
    // names none or its driver does not bind.
    static std::optional<ChassisBridges> open(int chassis, std::string& error);

    // One bridge register word (byte 0 in the low half); the driver's status, `word` set only on 0.
    int32_t read(int reg, uint16_t& word) const;
    int32_t write(int reg, uint16_t word) const;

private:
    sysmodule::Entries entries_;
    std::string name_, address_;
};

// Whether chassis `chassis`' SMBus carries a bridge register read now: empty when it does (or when
// there is no system module to ask), else the bus-failure text with the driver's status.
std::string smbus_hint(int chassis);

}  // namespace qor::trigtext
