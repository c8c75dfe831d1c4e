// The whole report of a running root, read through the deliverables' published functions only.
#pragma once

#include <string>
#include <vector>

#include "eeprom.h"

namespace qor::pxiinfo {

struct CollectOptions {
    std::string label = "pxiinfo";  // the client label the report opens chassis with
    std::string visa_library;       // empty: the default places (visa.h)
};

Json collect_report(const CollectOptions& options);

// The chassis of the PXI system description: [{"number", "model", "trigger_buses"}].
Json described_chassis();

// The segments whose bridge drives a line of the report (its "driven_by") without the trigger
// manager recording that route: all of them unless the line is routed from that segment.
std::vector<int> unrecorded_drivers(const Json& line);

// The trigger lines of one chassis through its trigger manager: {"manager", "error"|null,
// "segments": [...]}. `buses` are the chassis' trigger buses.
Json read_trigger_lines(int chassis, const std::string& model, const Json& buses, const std::string& label);

}  // namespace qor::pxiinfo
