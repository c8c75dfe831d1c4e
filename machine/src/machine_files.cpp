/*
 * Finds machine descriptions, JSON files kept in up to three directories. One function lists their
 * names and another turns a name into a path; both walk the same ordered directory list, and for a
 * name present twice the path comes from the earlier directory.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "qormachine/machine.h"

namespace qor::machine {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> search_dirs() {
    std::vector<fs::path> dirs;
    if (const char* env = std::getenv("QORPXI_MACHINES"); env && *env) dirs.emplace_back(env);
    char exe[4096];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        dirs.push_back(fs::path(exe).parent_path().parent_path() / "share" / "qorpxi" / "machines");
    }
#ifdef QOR_MACHINES_SOURCE_DIR
    dirs.emplace_back(QOR_MACHINES_SOURCE_DIR);
#endif
    return dirs;
}

// Slashes and dots fail the test, so a name that passes cannot lead out of the directory it is
// joined to.
bool plain_name(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

std::vector<std::string> machine_names() {
    std::set<std::string> names;
    std::error_code ec;
    for (auto& d : search_dirs()) {
        // A missing directory sets ec and is passed over without an exception.
        for (auto it = fs::directory_iterator(d, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto& p = it->path();
            if (p.extension() == ".json" && plain_name(p.stem().string())) names.insert(p.stem().string());
        }
        ec.clear();
    }
    return {names.begin(), names.end()};
}

std::optional<std::string> machine_file(const std::string& name_or_path) {
    std::error_code ec;
    // A bare name is looked up among the shipped machines; anything else must be an existing file.
    if (plain_name(name_or_path)) {
        for (auto& d : search_dirs()) {
            const fs::path p = d / (name_or_path + ".json");
            if (fs::is_regular_file(p, ec)) return p.string();
        }
    }
    // A plain name found in no directory is still tried as a path.
    if (fs::is_regular_file(name_or_path, ec)) return name_or_path;
    return std::nullopt;
}

}  // namespace qor::machine
