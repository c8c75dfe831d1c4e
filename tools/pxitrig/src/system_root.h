// The system pxitrig's DLLs run on. On this platform's emulated Windows that is a root folder (given
// by --root or QORPXI_ROOT, see platform/base); Windows itself needs none (system_root_win32.cpp).
#pragma once

#include <string>

// Selects root when it is not empty. False, with the reason in error, when no system can be reached.
bool select_system_root(const std::string& root, std::string& error);
// How messages name that system: the root folder, or "this system".
std::string system_name();
