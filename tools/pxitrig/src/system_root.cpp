/*
 * Makes a given folder the current root, then fails unless some root is set.
 */
#include "system_root.h"

#include "qorbase/root.h"

bool select_system_root(const std::string& root, std::string& error) {
    if (!root.empty()) qor::base::set_root(root);
    if (qor::base::root()) return true;
    error = "no system root (give --root or set QORPXI_ROOT)";
    return false;
}
