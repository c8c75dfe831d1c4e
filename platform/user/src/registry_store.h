// The registry of a system root: the key tree, its .reg text form, and the file store under the root.
// The Win32 Reg* functions sit on top of this; qorsys and the tools use it directly.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorbase/text.h"

namespace qor::win::reg {

inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
inline constexpr std::string_view kMachine = "HKEY_LOCAL_MACHINE";

struct Value {
    std::string name;  // "" is the key's default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;  // string types hold 8-bit text with its terminators, as the A calls see it
};

struct Key {
    std::string path;           // full path from the hive, case as created: "HKEY_LOCAL_MACHINE\SOFTWARE\X"
    std::vector<Value> values;  // in order of creation

    const Value* find_value(std::string_view name) const;
    Value* find_value(std::string_view name);
};

// Key and value names compare without regard to case (ASCII).
using qor::base::fold;

// The key tree. Hive roots (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS) always exist.
class Tree {
public:
    Tree();
    const Key* find(std::string_view path) const;
    Key* find(std::string_view path);
    // Creates the key and its missing parents; the parent's hive must be a known one.
    Key& create(std::string_view path, bool* created = nullptr);
    bool has_subkeys(std::string_view path) const;
    // Immediate subkey names, in the order Windows enumerates them (case-insensitive).
    std::vector<std::string> subkeys(std::string_view path) const;
    // Removes one key (false if absent or a hive root); callers check for subkeys first.
    bool erase(std::string_view path);
    // Removes a key and everything under it; returns the number of keys removed.
    size_t erase_tree(std::string_view path);
    void set_value(std::string_view path, Value v);
    bool delete_value(std::string_view path, std::string_view name);
    using Keys = std::map<std::string, Key, std::less<>>;  // found by string_view without a copy
    const Keys& keys() const { return keys_; }

private:
    Keys keys_;  // by folded full path; a parent sorts before its children
};

// A hive root name ("HKEY_LOCAL_MACHINE", also "HKLM" and friends) in its long form, or "".
std::string hive_name(std::string_view first_component);

// Whether registry.reg can carry a key or value name: a line break would end its line there and
// the rest would read back as another key or value, so such names are refused.
bool name_fits_file(std::string_view name);

// Makes a full key path: "HKLM\X", "HKEY_LOCAL_MACHINE\X" and a bare "X" (taken under
// HKEY_LOCAL_MACHINE) all become "HKEY_LOCAL_MACHINE\X". Rejects empty components (a doubled or
// leading backslash: ERROR_BAD_PATHNAME), names over 255 characters and names with a line break
// (ERROR_INVALID_PARAMETER).
DWORD full_path(std::string_view path, std::string& out);

// Appends a relative subkey path to a key path with the same checks; a trailing backslash is allowed.
DWORD join_path(std::string_view base, std::string_view sub, std::string& out);

// The 32-bit view: HKEY_LOCAL_MACHINE\SOFTWARE\... is seen as HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node\...
std::string redirect_to_32bit_view(std::string_view path);
// Whether a call with these access flags sees the 32-bit view in this process.
bool sees_32bit_view(REGSAM sam);

// One change from a .reg text.
struct Op {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    std::string path;
    Value value;  // SetValue: the value; DeleteValue: its name
};

// Parses .reg text ("Windows Registry Editor Version 5.00" or "REGEDIT4"). On a malformed line
// returns false with "line N: what is wrong" in error and leaves ops unspecified.
bool parse_reg(std::string_view text, std::vector<Op>& ops, std::string& error);
void apply_ops(Tree& tree, const std::vector<Op>& ops);
// The .reg text of a key and everything under it (the whole tree when path is empty).
std::string format_reg(const Tree& tree, std::string_view path = {});

// The registry of the current root (qor::base::root()). A read costs a stat while the file is
// unchanged; every write replaces the file atomically under an exclusive lock on
// "<root>/registry.reg.lock", so readers never see half a file and concurrent writers in any
// process lose nothing. Status: ERROR_SUCCESS, ERROR_REGISTRY_CORRUPT (the file does not parse;
// nothing is written over it), ERROR_REGISTRY_IO_FAILED (no root, or the file cannot be read or
// written).
DWORD snapshot(std::shared_ptr<const Tree>& out);
// Runs change on the current tree under the lock; writes the file when change returns
// ERROR_SUCCESS and sets changed. Returns change's status or the store's error.
DWORD modify(const std::function<DWORD(Tree& tree, bool& changed)>& change);
// Nanoseconds since the epoch of the registry file's last write (0 when there is none).
int64_t last_write_ns();

// Conveniences for qorsys and the tools; key paths as full_path() takes them.
DWORD get_value(std::string_view key, std::string_view name, Value& out);
DWORD get_dword(std::string_view key, std::string_view name, DWORD& out);
DWORD get_string(std::string_view key, std::string_view name, std::string& out);
DWORD set_value(std::string_view key, std::string_view name, DWORD type, const void* data, size_t size);
DWORD set_dword(std::string_view key, std::string_view name, DWORD value);
DWORD set_string(std::string_view key, std::string_view name, std::string_view value, DWORD type = REG_SZ);
DWORD create_key(std::string_view key);
// Deletes a key with everything under it (what "[-KEY]" does).
DWORD delete_tree(std::string_view key);
DWORD delete_value(std::string_view key, std::string_view name);
DWORD list_subkeys(std::string_view key, std::vector<std::string>& names);
// Applies a .reg text all or nothing; on a parse error returns ERROR_INVALID_DATA with the message.
DWORD import_reg(std::string_view text, std::string& error);
DWORD export_reg(std::string_view key, std::string& text);

}  // namespace qor::win::reg
