// The page's trigger actions, done through the chassis' trigger manager under the label the user
// typed, with the same argument checks and messages as pxitrig.
#pragma once

#include <string>

#include "eeprom.h"
#include "request.h"

namespace qor::pxiinfo {

// {"call": "SetRoute 2:4 -> 3:4", "status": int or null (refused before the call), "message"}.
Json perform(const std::string& label, const Action& action);

}  // namespace qor::pxiinfo
