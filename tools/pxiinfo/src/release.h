// Releasing what a label holds, without a chassis reset: the label's own
// ClearAllRoutesAndReservations through the chassis' trigger manager.
#pragma once

#include <string>

#include "eeprom.h"

namespace qor::pxiinfo {

// {"label", "chassis": [{"number", "held": ["seg:line"...], "status", "still_held": [...]}],
//  "released": bool}. A chassis where the label holds nothing is not opened under that label.
Json release_label(const std::string& label);

// The process id a label names by ending in "@<pid>" or "@<pid>.<n>", or 0 when it names none.
long label_pid(const std::string& label);

// Releases every label that names a process that no longer runs. Labels that name no process
// cannot be judged and are listed as such: {"released": [...], "kept": [...], "unknown": [...]}.
Json release_leaked();

}  // namespace qor::pxiinfo
