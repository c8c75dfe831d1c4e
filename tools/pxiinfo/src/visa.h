// The instruments as VISA sees them, through the VISA library's standard C API loaded at run time
// (libqorvisa.so), so that pxiinfo reports the rest when no VISA library is installed.
#pragma once

#include <string>

#include "eeprom.h"

namespace qor::pxiinfo {

// {"library": path tried, "error": why nothing was read or null, "resources": [{"resource",
// "bus", "device", "function", "slot", "window": {"base", "size"}}]}. `library` empty: the one
// beside this program (../lib), then the system's search path.
Json visa_instruments(const std::string& library);

}  // namespace qor::pxiinfo
