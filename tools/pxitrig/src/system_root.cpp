/*
 * Checks an explicitly given root before making it current, then succeeds only if some root is
 * set, so an empty argument relies on one qor::base already has.
 */
#include "system_root.h"

#include <sys/stat.h>

#include "qorbase/root.h"

bool select_system_root(const std::string& root, std::string& error) {
    if (!root.empty()) {
        struct stat st;
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = "no system root at " + root;
            return false;
        }
        qor::base::set_root(root);
    }
    if (qor::base::root()) return true;
    error = "no system root (give --root or set QORPXI_ROOT)";
    return false;
}

std::string system_name() { return qor::base::root().value_or("this system"); }
