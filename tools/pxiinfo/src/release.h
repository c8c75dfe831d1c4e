// Releasing what a label holds, without a chassis reset: the label's own
// ClearAllRoutesAndReservations through the chassis' trigger manager.
#pragma once

#include <string>

#include "eeprom.h"

namespace qor::pxiinfo {

// {"label", "chassis": [{"number", "held": ["seg:line"...], "status", "cause" (why a -1, when told),
//  "still_held": [...]}], "released": bool}. A chassis where the label holds nothing is not opened under that label.
Json release_label(const std::string& label);

// The process id a label names by ending in "@<pid>" or "@<pid>.<n>", or 0 when it names none.
long label_pid(const std::string& label);

// Releases every label that names a process that no longer runs. Labels that name no process
// cannot be judged and are listed as such: {"released": [...], "kept": [...], "unknown": [...]}.
Json release_leaked();

// Stops the bridges on every line they drive with no trigger manager recording the route (left by
// a service that restarted, or by anything else behind the managers' backs), through the chassis'
// system module driver: {"chassis": [{"number", "cleared": ["seg:line from seg"...], "status",
// "error"|null, "still_driven": [...]}], "released": bool}. Recorded routes are not touched.
Json release_orphans();

}  // namespace qor::pxiinfo
