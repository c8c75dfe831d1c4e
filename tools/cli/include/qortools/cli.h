// What the command-line tools share: one exit-code convention, said in every --help, and the check
// on numeric options (the text must be one whole number: "5x", " 5" and "1.5" are usage errors,
// never read in part, with the same rules as the tools' own parsing of numbers and addresses).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "qorbase/number.h"

namespace qor::tools {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // the operation was tried and failed
constexpr int kExitUsage = 2;   // a usage error, or what the tool needs did not load (root, library, file)

constexpr const char* kExitCodesHelp =
    "Exit status: 0 done, 1 the operation failed, 2 a usage error or something needed did not load "
    "(the root, a library, a file).";

// Parses the command line with the exit codes said in the help (after the tool's own footer):
// nullopt to go on, else the code to exit with (0 after --help, 2 for a usage error, CLI11's
// message printed).
inline std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    const std::string own = app.get_footer();
    app.footer(own.empty() ? std::string(kExitCodesHelp) : own + " " + kExitCodesHelp);
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitDone : kExitUsage;
    }
}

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
