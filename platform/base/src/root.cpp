#include "qorbase/root.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

namespace qor::base {
namespace {

// The root set by set_root, read without a lock on every registry access. Each one set is kept for
// the life of the process, so a view of it stays good whatever a later call sets; the lock
// serialises the setters. The roots live in static storage, never freed and never leaked: a library
// that holds its own copy of this code (a port-I/O stand-in) sets a root and is then unloaded.
std::mutex g_root_lock;
std::atomic<const std::string_view*> g_root_override{nullptr};
std::string_view g_kept_views[512];
size_t g_kept_count = 0;
char g_kept_text[64 * 1024];
size_t g_kept_used = 0;

// Called with g_root_lock held.
const std::string_view* keep(const std::string& r) {
    if (g_kept_count < std::size(g_kept_views) && r.size() <= sizeof g_kept_text - g_kept_used) {
        char* text = g_kept_text + g_kept_used;
        r.copy(text, r.size());
        g_kept_used += r.size();
        g_kept_views[g_kept_count] = std::string_view(text, r.size());
        return &g_kept_views[g_kept_count++];
    }
    // Beyond hundreds of roots in one process (only a long test run gets here): kept on the heap.
    auto* text = new char[r.size() + 1];
    r.copy(text, r.size());
    return new std::string_view(text, r.size());
}

bool exists(const std::string& p) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return ::lstat(p.c_str(), &st) == 0;
}

// Finds a directory entry equal to name without regard to ASCII case.
std::optional<std::string> find_nocase(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) == 0) {
            // Copies the name, because the directory entry is no longer valid after closedir.
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::optional<std::string_view> root_view() {
    if (const std::string_view* set = g_root_override.load(std::memory_order_acquire)) return *set;
    const char* env = std::getenv("QORPXI_ROOT");
    if (!env || !*env) return std::nullopt;
    std::string_view r = env;
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    return r;
}

std::optional<std::string> root() {
    auto r = root_view();
    if (!r) return std::nullopt;
    return std::string(*r);
}

void set_root(const std::string& dir) {
    std::string r = dir;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    std::lock_guard lock(g_root_lock);
    const std::string_view* now = g_root_override.load(std::memory_order_relaxed);
    if (!now || *now != r) g_root_override.store(keep(r), std::memory_order_release);
    ::setenv("QORPXI_ROOT", r.c_str(), 1);
}

bool is_windows_path(std::string_view p) {
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
           (p[2] == '\\' || p[2] == '/');
}

std::optional<std::string> windows_to_host(std::string_view wp) {
    auto r = root();
    if (!r || !is_windows_path(wp) || std::toupper(static_cast<unsigned char>(wp[0])) != 'C') return std::nullopt;
    std::vector<std::string> parts;
    std::string cur;
    for (char c : wp.substr(3)) {
        if (c == '\\' || c == '/') {
            // Doubled separators give empty parts, which are dropped here.
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));

    std::string host = *r + "/drive_c";
    for (const auto& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            // Never climb above the drive.
            auto slash = host.rfind('/');
            // 8 is the length of "/drive_c". With root "/r", "/r/drive_c/a" has 12 characters,
            // more than 10, and is cut to "/r/drive_c"; a further ".." finds exactly 10 and does
            // nothing.
            if (host.size() > r->size() + 8 && slash != std::string::npos) host.resize(slash);
            continue;
        }
        std::string exact = host + "/" + part;
        if (exists(exact)) {
            host = std::move(exact);
        } else if (auto alt = find_nocase(host, part)) {
            host += "/" + *alt;
        } else {
            // Nothing matches in either case, so the requested spelling stays and a path to a file
            // not yet created still converts.
            host = std::move(exact);
        }
    }
    return host;
}

std::optional<std::string> host_to_windows(std::string_view hp) {
    auto r = root();
    if (!r) return std::nullopt;
    std::string prefix = *r + "/drive_c";
    if (hp.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = hp.substr(prefix.size());
    // Rejects a sibling such as "/r/drive_cx", which shares the prefix but lies outside the drive.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    std::string out = "C:\\";
    if (!rest.empty()) rest.remove_prefix(1);
    for (char c : rest) out.push_back(c == '/' ? '\\' : c);
    return out;
}

}  // namespace qor::base

#include <fstream>

namespace qor::base {

int emulated_windows_bits() {
    auto r = root();
    if (!r) return 64;
    std::ifstream in(*r + "/config.ini");
    std::string line;
    bool in_windows = false;
    while (std::getline(in, line)) {
        // Dropping all white space lets "[ Windows ]" and "bits = 32" match the plain comparisons
        // below.
        std::string t;
        for (char c : line)
            if (!std::isspace(static_cast<unsigned char>(c))) t.push_back(c);
        if (!t.empty() && t.front() == '[') {
            in_windows = ::strcasecmp(t.c_str(), "[windows]") == 0;
        } else if (in_windows && ::strncasecmp(t.c_str(), "bits=", 5) == 0) {
            // The first bits line in the section decides, and a value other than exactly 32 means
            // 64.
            return t.substr(5) == "32" ? 32 : 64;
        }
    }
    return 64;
}

}  // namespace qor::base
