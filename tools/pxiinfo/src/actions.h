// The page's trigger actions, done through the chassis' trigger manager under the label the user
// typed, with the same argument checks and messages as pxitrig.
#pragma once

#include <string>
#include <vector>

#include "deliverables.h"
#include "eeprom.h"
#include "qorpxi/trigger_args.h"
#include "request.h"

namespace qor::pxiinfo {

// The trigger manager DLL bound for a manager's path (trigger_api in use).
using TriggerApiFor = const TriggerApi& (*)(const std::string& manager);

// {"call": "SetRoute 2:4 -> 3:4", "status": int or null (refused before the call), "message"}.
// The arguments are checked against `system` (the PXI system description); only an action that
// passes every check opens the chassis, makes its one call and closes the handle again.
Json perform(const std::string& label, const Action& action, const std::vector<trigtext::DescribedChassis>& system,
             TriggerApiFor api_for);

}  // namespace qor::pxiinfo
