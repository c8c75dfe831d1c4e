// The system root: the folder that holds everything one emulated Windows host owns.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qor::base {

// A root belongs to its owner: what the system makes under it, and the shared segments of its
// named objects, are owner-only whatever the umask.
constexpr mode_t kOwnerFileMode = 0600;
constexpr mode_t kOwnerDirMode = 0700;
constexpr mode_t kOwnerProgramMode = 0700;

// The root chosen by QORPXI_ROOT (or set_root for tools that take --root). Empty when none.
std::optional<std::string> root();
// The same without a copy, for paths made on every call: good until QORPXI_ROOT is changed, as a
// pointer from getenv is.
std::optional<std::string_view> root_view();
// Tools call this for --root; it also exports QORPXI_ROOT so child processes see the same root.
void set_root(const std::string& dir);

// Maps a Windows path ("C:\Windows\System32\x.dll", "c:/temp/a.log") to its host path under the
// root. Components are matched without regard to case when the exact name does not exist, as a
// Windows file system would. Returns nullopt for paths outside drive C: or when no root is set.
std::optional<std::string> windows_to_host(std::string_view windows_path);

// The inverse for paths under <root>/drive_c; nullopt for any other host path.
std::optional<std::string> host_to_windows(std::string_view host_path);

// True for "X:\..." or "X:/..." (a drive-absolute Windows path).
bool is_windows_path(std::string_view path);

}  // namespace qor::base

namespace qor::base {

// The emulated Windows' bitness, from "<root>/config.ini" ([windows] bits=32|64); 64 by default.
int emulated_windows_bits();

// True when this process is a 32-bit process on a 64-bit emulated Windows (a WOW64 process).
inline bool process_is_wow64() { return sizeof(void*) == 4 && emulated_windows_bits() == 64; }

}  // namespace qor::base
