// Where the modules sit: each instrument's model (the device description Windows keeps for its PCI
// function), its chassis and slot from the PXI system description, and each chassis' slot map.
#pragma once

#include "eeprom.h"

namespace qor::pxiinfo {

// Adds "model", "chassis" and "segment" to each instrument of `instruments["modules"]` (null when
// not known).
void place_instruments(Json& instruments);

// The chassis' slots in slot order: [{"slot", "segment", "module", "model", "resource"}], the
// slot-1 controller and the instruments placed in this chassis.
Json slot_map(const Json& chassis, const Json& instruments);

}  // namespace qor::pxiinfo
