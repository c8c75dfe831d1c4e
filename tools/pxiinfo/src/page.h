// The page's first response: its HTML with the current report already in it, as text a person
// reads without script, and as the data the page's script draws from until the first update.
#pragma once

#include <string>
#include <string_view>

#include "eeprom.h"

namespace qor::pxiinfo {

// `html` holds the two marks "<!--report-->" and "<!--data-->"; `taken` says when the report was read.
std::string render_page(std::string_view html, const Json& report, const std::string& taken);

// Text safe inside an HTML element.
std::string html_escape(std::string_view text);

// JSON safe inside a <script type="application/json"> element: no "<" can end it.
std::string script_json(const Json& j);

}  // namespace qor::pxiinfo
