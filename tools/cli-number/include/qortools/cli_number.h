// The command-line check every tool puts on its numeric options: the text must be one whole
// number ("5x", " 5" and "1.5" are usage errors, never read in part), with the same rules as the
// tools' own parsing of numbers and addresses.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "qorbase/number.h"

namespace qor::tools {

// A whole decimal number, negative allowed (CLI11 then converts it to the option's type).
inline const CLI::Validator& whole_number() {
    static const CLI::Validator check(
        [](std::string& text) -> std::string {
            return qor::base::parse_signed(text, INT64_MIN, INT64_MAX) ? "" : "not a whole number: " + text;
        },
        "INT");
    return check;
}

}  // namespace qor::tools
