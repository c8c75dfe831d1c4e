// Windows command lines: splitting into arguments, and finding the program they name.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::win {

// Splits a command line as the Windows C runtime does: the program name ends at the first
// blank outside quotes and takes no escapes; in later arguments 2n backslashes before a quote
// give n backslashes and a quote toggle, 2n+1 give n backslashes and a literal quote, and "" inside
// quotes gives a literal quote.
std::vector<std::string> split_command_line(std::string_view line);

// The host file a program name stands for: a drive path mapped into the root, a bare command
// name from C:\Windows\System32 (".exe" appended when it has no extension), or a host path.
// nullopt with *error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND) when there is no such file.
std::optional<std::string> resolve_program(const std::string& program, DWORD* error);

}  // namespace qor::win
