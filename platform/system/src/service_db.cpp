/*
 * Translates between registry keys and ServiceConfig records. Reads take a snapshot of the
 * registry tree and decode keys through from_key, which also decides whether a key counts as a
 * service at all. Creation tests for an existing service and writes the values inside one
 * reg::modify callback, so both work on the same tree. Deletion goes through the registry's own
 * tree delete. No state is kept here between calls.
 */
#include "service_db.h"

#include <winsvc.h>

#include <cstring>

#include "registry_store.h"

namespace qor::scm {
namespace {

namespace reg = qor::win::reg;

std::string key_of(std::string_view name) {
    std::string k(kServicesKey);
    k += '\\';
    k += name;
    return k;
}

// A missing value, another type or fewer than 4 bytes gives false and leaves out untouched, so a
// caller's default survives.
bool dword_of(const reg::Key& key, std::string_view name, DWORD& out) {
    const reg::Value* v = key.find_value(name);
    if (!v || v->type != REG_DWORD || v->data.size() < 4) return false;
    std::memcpy(&out, v->data.data(), 4);
    return true;
}

std::string string_of(const reg::Key& key, std::string_view name) {
    const reg::Value* v = key.find_value(name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return {};
    std::string s(v->data.begin(), v->data.end());
    // Stored strings normally include their terminating zero. Cutting at the first one keeps it
    // out of the result, and strnlen stays within data that has none.
    s.resize(::strnlen(s.c_str(), s.size()));
    return s;
}

// Type is read before anything is written, so a refused key leaves out as it was. The other values
// fall back to defaults or empty strings.
bool from_key(const reg::Key& key, ServiceConfig& out) {
    if (!dword_of(key, "Type", out.type)) return false;
    auto slash = key.path.rfind('\\');
    out.name = key.path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (!dword_of(key, "Start", out.start)) out.start = SERVICE_DEMAND_START;
    if (!dword_of(key, "ErrorControl", out.error_control)) out.error_control = SERVICE_ERROR_NORMAL;
    out.image_path = string_of(key, "ImagePath");
    out.display_name = string_of(key, "DisplayName");
    return true;
}

reg::Value dword_value(const char* name, DWORD v) {
    reg::Value out{name, REG_DWORD, std::vector<BYTE>(4)};
    std::memcpy(out.data.data(), &v, 4);
    return out;
}

reg::Value string_value(const char* name, const std::string& s, DWORD type) {
    reg::Value out{name, type, std::vector<BYTE>(s.begin(), s.end())};
    // The terminator is part of the stored data: "abc" takes 4 bytes, an empty string 1.
    out.data.push_back(0);
    return out;
}

}  // namespace

DWORD read_service(std::string_view name, ServiceConfig& out) {
    std::shared_ptr<const reg::Tree> tree;
    if (DWORD e = reg::snapshot(tree)) return e;
    const reg::Key* key = tree->find(key_of(name));
    if (!key || !from_key(*key, out)) return ERROR_SERVICE_DOES_NOT_EXIST;
    return ERROR_SUCCESS;
}

DWORD create_service(const ServiceConfig& c) {
    std::string path = key_of(c.name);
    // The tree is written directly, past the registry's own checks: a key name it could not keep
    // (too long, or a line break that registry.reg would split) would make a service that no
    // delete could reach.
    std::string checked;
    if (reg::full_path(path, checked) != ERROR_SUCCESS) return ERROR_INVALID_NAME;
    return reg::modify([&](reg::Tree& tree, bool& changed) -> DWORD {
        if (const reg::Key* existing = tree.find(path)) {
            ServiceConfig old;
            // A key without a usable Type is not a service, so creation goes on and fills it in.
            if (from_key(*existing, old)) return ERROR_SERVICE_EXISTS;
        }
        tree.create(path);
        tree.set_value(path, dword_value("Type", c.type));
        tree.set_value(path, dword_value("Start", c.start));
        tree.set_value(path, dword_value("ErrorControl", c.error_control));
        tree.set_value(path, string_value("ImagePath", c.image_path, REG_EXPAND_SZ));
        tree.set_value(path, string_value("DisplayName", c.display_name, REG_SZ));
        // SERVICE_WIN32 is the mask 0x30: a kernel driver (type 1) gets no account, an own-process
        // service (0x10) does.
        if (c.type & SERVICE_WIN32) tree.set_value(path, string_value("ObjectName", "LocalSystem", REG_SZ));
        changed = true;
        return ERROR_SUCCESS;
    });
}

DWORD delete_service(std::string_view name) {
    DWORD e = reg::delete_tree(key_of(name));
    return e == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : e;
}

DWORD list_services(std::vector<ServiceConfig>& out) {
    out.clear();
    std::shared_ptr<const reg::Tree> tree;
    if (DWORD e = reg::snapshot(tree)) return e;
    for (const auto& sub : tree->subkeys(kServicesKey)) {
        const reg::Key* key = tree->find(key_of(sub));
        ServiceConfig c;
        if (key && from_key(*key, c)) out.push_back(std::move(c));
    }
    return ERROR_SUCCESS;
}

DWORD control_setting(std::string_view name, DWORD fallback) {
    DWORD v = 0;
    if (reg::get_dword(kControlKey, name, v) == ERROR_SUCCESS) return v;
    std::string s;
    if (reg::get_string(kControlKey, name, s) == ERROR_SUCCESS && !s.empty()) {
        char* end = nullptr;
        unsigned long parsed = std::strtoul(s.c_str(), &end, 10);
        // The number must reach the end of the string: "20000" is taken, "20s" stops at the s and
        // yields the fallback.
        if (end && *end == 0) return DWORD(parsed);
    }
    return fallback;
}

}  // namespace qor::scm
