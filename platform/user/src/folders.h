// The Windows, system and WOW64 folders of the emulated host, and where a path really lands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::win {

inline constexpr std::string_view kWindowsDir = "C:\\Windows";
inline constexpr std::string_view kSystem32Dir = "C:\\Windows\\System32";
inline constexpr std::string_view kSysWow64Dir = "C:\\Windows\\SysWOW64";

// The folder system binaries of this process's bitness live in: SysWOW64 for a WOW64 process,
// System32 otherwise.
std::string_view own_system_dir();

// A WOW64 process that names C:\Windows\System32 gets C:\Windows\SysWOW64, as the file system
// redirector does on Windows; System32\drivers is exempt. Other paths come back unchanged.
std::string redirect_for_wow64(std::string_view windows_path);

// The host path a file name given to the loader or the version reader stands for: a Windows path
// (redirected and mapped under the root) or a host path. nullopt when a Windows path cannot be
// mapped (no root, another drive).
std::optional<std::string> host_path_of(std::string_view name);

}  // namespace qor::win
