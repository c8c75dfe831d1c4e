// On Windows the system is the one pxitrig runs on: a --root has nothing to select.
#include "system_root.h"

bool select_system_root(const std::string& root, std::string& error) {
    if (root.empty()) return true;
    error = "--root selects an emulated system; Windows has none";
    return false;
}

std::string system_name() { return "this system"; }
