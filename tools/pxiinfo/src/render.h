// The report as text for people.
#pragma once

#include <string>

#include "eeprom.h"

namespace qor::pxiinfo {

std::string render_text(const Json& report);

}  // namespace qor::pxiinfo
