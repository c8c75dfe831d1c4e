/*
 * Turns a driver's image path into a host path: the prefix selects one branch, which rewrites the
 * path, and to_host converts the result.
 */
#include "image_path.h"

#include <strings.h>

#include "qorbase/root.h"

namespace qor::scm {
namespace {

// The length is compared first because a string_view need not end in a zero, and strncasecmp could
// otherwise read past it.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::optional<std::string> to_host(std::string_view path) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    return qor::base::windows_to_host(path);
}

}  // namespace

std::optional<std::string> driver_host_path(std::string_view image, std::string_view service) {
    std::string windows;
    if (image.empty()) {
        windows = "C:\\Windows\\System32\\drivers\\" + std::string(service) + ".sys";
    } else if (starts_with_nocase(image, "\\SystemRoot\\")) {
        // 12 is the length of "\SystemRoot\", so "\SystemRoot\System32\drivers\x.sys" becomes
        // "C:\Windows\System32\drivers\x.sys".
        windows = "C:\\Windows\\" + std::string(image.substr(12));
    } else if (starts_with_nocase(image, "\\??\\")) {
        windows = image.substr(4);
    } else if (image[0] == '/' || qor::base::is_windows_path(image)) {
        // Must come before the relative case, which would put "C:\Windows\" in front of a full
        // path.
        windows = image;
    } else if (image[0] != '\\') {
        windows = "C:\\Windows\\" + std::string(image);  // relative to the Windows directory
    } else {
        // A leading backslash with neither known prefix has no translation here.
        return std::nullopt;
    }
    return to_host(windows);
}

}  // namespace qor::scm
