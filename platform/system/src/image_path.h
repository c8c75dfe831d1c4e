// What a kernel-driver service's ImagePath names on this host. (A service process's ImagePath is a
// command line: qor::win::split_command_line and resolve_program.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::scm {

// The host file of a driver module: "\SystemRoot\System32\drivers\x.sys", "System32\drivers\x.sys",
// "\??\C:\...", "C:\..." or a host path; an empty ImagePath means System32\drivers\<service>.sys.
std::optional<std::string> driver_host_path(std::string_view image_path, std::string_view service);

}  // namespace qor::scm
