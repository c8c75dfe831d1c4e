// The simulated machine of a root inside qorsys: loaded at boot from <root>/machine.json, running
// on the kernel clock, under the HAL of the kernel host, and served to Machine connections.
#pragma once

#include <string>

namespace qor::sys {

// Loads the root's machine when it has one and registers the Machine connection server. False
// (with why) when a machine file is there but does not load: qorsys then runs without hardware and
// Machine connections hear the reason.
bool attach_machine(const std::string& root, std::string* error);
// Detaches the machine from the kernel host; call once no driver or connection can reach it.
void detach_machine();

}  // namespace qor::sys
