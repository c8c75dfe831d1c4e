// advapi32's registry functions over the root's registry store.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "handle_table.h"
#include "registry_store.h"

namespace qor::win::reg {
namespace {

// An open key: the key's full path (case as stored) and the access it was opened with.
struct KeyObject : Object {
    std::string path;
    REGSAM access;
    KeyObject(std::string p, REGSAM a) : path(std::move(p)), access(a) {}
};

// What a handle names; path views a static name or the key object, which the target holds.
struct Target {
    std::string_view path;
    REGSAM access = 0;
    bool predefined = false;
    std::shared_ptr<const KeyObject> object;
};

DWORD resolve(HKEY h, Target& out) {
    struct Predefined {
        HKEY key;
        std::string_view path;
    };
    static const Predefined predefined[] = {
        {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
        {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
        {HKEY_USERS, "HKEY_USERS"},
        {HKEY_CLASSES_ROOT, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"},
    };
    for (const auto& p : predefined) {
        if (h == p.key) {
            out = {p.path, ~REGSAM(0), true, nullptr};
            return ERROR_SUCCESS;
        }
    }
    if (!h) return ERROR_INVALID_HANDLE;
    DWORD saved = ::GetLastError();  // the Reg* calls report through their result only
    auto obj = lookup_handle_as<KeyObject>(reinterpret_cast<HANDLE>(h));
    ::SetLastError(saved);
    if (!obj) return ERROR_INVALID_HANDLE;
    out = {obj->path, obj->access, false, obj};
    return ERROR_SUCCESS;
}

// The path a subkey of h names in the view the access flags select.
DWORD subkey_path(const Target& base, LPCSTR sub, REGSAM sam, std::string& out) {
    // A null subkey counts as an empty one. An error from join_path() goes straight back to the
    // API caller.
    if (DWORD rc = join_path(base.path, sub ? sub : "", out)) return rc;
    // Redirection works on the joined path, because the part that matters for the view may lie in
    // the base as well as in the subkey.
    if (sees_32bit_view(sam)) out = redirect_to_32bit_view(out);
    return ERROR_SUCCESS;
}

// The last subkey found. While the tree is the same one, the same names find the same key, so a
// repeated read (a client reading its settings on every call) skips making, checking and folding
// the path. The tree is held, so its address cannot come back as another tree's.
struct LastSubkey {
    std::mutex lock;  // guards everything below
    std::shared_ptr<const Tree> tree;
    std::string base, sub;
    bool view32 = false;
    const Key* key = nullptr;
};

LastSubkey& last_subkey() {
    static auto* last = new LastSubkey;  // never destroyed: registry calls may come from atexit handlers
    return *last;
}

// The subkey sub of base in the current tree (key null when there is none); tree holds it.
DWORD find_subkey(const Target& base, LPCSTR sub, REGSAM sam, std::shared_ptr<const Tree>& tree, const Key*& key) {
    const bool view32 = sees_32bit_view(sam);
    std::string path;
    if (DWORD rc = snapshot(tree)) {
        DWORD named = subkey_path(base, sub, sam, path);  // a bad name is reported first
        return named ? named : rc;
    }
    auto& last = last_subkey();
    {
        std::lock_guard hold(last.lock);
        if (last.tree == tree && last.view32 == view32 && last.sub == sub && last.base == base.path) {
            key = last.key;  // its names were checked when it was kept
            return ERROR_SUCCESS;
        }
    }
    if (DWORD rc = subkey_path(base, sub, sam, path)) return rc;
    key = tree->find(path);
    if (key) {
        std::lock_guard hold(last.lock);
        last.tree = tree;
        last.base = base.path;
        last.sub = sub;
        last.view32 = view32;
        last.key = key;
    }
    return ERROR_SUCCESS;
}

// The key a handle names in the current tree; a handle whose key went away gets ERROR_KEY_DELETED.
DWORD open_existing(HKEY h, REGSAM need, std::shared_ptr<const Tree>& tree, const Key*& key) {
    Target t;
    if (DWORD rc = resolve(h, t)) return rc;
    // Every bit in need must be held. This comes before the tree is read, so a handle without the
    // right gets ERROR_ACCESS_DENIED even when its key is gone.
    if ((t.access & need) != need) return ERROR_ACCESS_DENIED;
    // key will point into this snapshot, so the caller must hold on to tree for as long as it uses
    // key.
    if (DWORD rc = snapshot(tree)) return rc;
    key = tree->find(t.path);
    if (!key) return t.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// Makes the handle and records the access it grants; it does not check that the key exists, so
// callers look the key up or create it first.
DWORD new_handle(std::string path, REGSAM sam, PHKEY out) {
    constexpr REGSAM kGenericRead = 0x80000000, kGenericWrite = 0x40000000, kGenericAll = 0x10000000,
                     kMaximumAllowed = 0x02000000;
    // Later checks test specific bits such as KEY_QUERY_VALUE, so generic rights are turned into
    // KEY_ rights here. Without this, a handle opened with GENERIC_READ could not read a value.
    if (sam & (kGenericAll | kMaximumAllowed)) sam |= KEY_ALL_ACCESS;
    if (sam & kGenericRead) sam |= KEY_READ;
    if (sam & kGenericWrite) sam |= KEY_WRITE;
    HANDLE h = insert_handle(std::make_shared<KeyObject>(std::move(path), sam));
    if (!h) return ERROR_OUTOFMEMORY;
    *out = reinterpret_cast<HKEY>(h);
    return ERROR_SUCCESS;
}

// Runs the body of an API call and turns exceptions into result codes, because none may cross into
// the calling program. The function is noexcept, so one that escaped would end the process.
template <class F>
LSTATUS guarded(F f) noexcept {
    try {
        return LSTATUS(f());
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

// last_write_ns() takes no key, so keys do not have times of their own: the calls that report a
// time give the same store-wide one whatever key is asked about. A null pointer means the caller
// does not want it.
void put_filetime(struct _FILETIME* ft) {
    if (!ft) return;
    // 100-ns intervals since 1601-01-01, low DWORD first
    uint64_t t = uint64_t(last_write_ns() / 100) + 116444736000000000ull;
    // FILETIME is two DWORDs and may be aligned to 4 bytes only, so the 64-bit count is copied
    // bytewise instead of stored through a cast pointer.
    std::memcpy(ft, &t, sizeof t);
}

// Environment strings for REG_EXPAND_SZ: the process environment, then the emulated Windows' own.
std::string expand_environment(std::string_view in) {
    static constexpr struct {
        std::string_view name, value;
    } builtin[] = {
        {"SystemRoot", "C:\\Windows"},         {"windir", "C:\\Windows"}, {"SystemDrive", "C:"},
        {"ProgramFiles", "C:\\Program Files"}, {"TEMP", "C:\\Temp"},      {"TMP", "C:\\Temp"},
    };
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        size_t open = in.find('%', i);
        size_t close = open == in.npos ? in.npos : in.find('%', open + 1);
        // Without a pair of percent signs there is nothing left to expand, and the rest is copied
        // unchanged.
        if (close == in.npos) {
            out.append(in.substr(i));
            break;
        }
        out.append(in.substr(i, open - i));
        std::string name(in.substr(open + 1, close - open - 1));
        // "%%" has an empty name, which is not looked up; it falls to the unknown branch and comes
        // out as "%%".
        const char* env = name.empty() ? nullptr : std::getenv(name.c_str());
        std::string_view value;
        bool found = env != nullptr;
        if (found) value = env;
        // The built-in names are a fallback for what the process environment lacks. They match in
        // any letter case, so "%SYSTEMROOT%" finds SystemRoot.
        for (const auto& b : builtin)
            if (!found && qor::base::iequals(b.name, name)) value = b.value, found = true;
        if (found) {
            out.append(value);
            i = close + 1;
        } else {
            out.append(in.substr(open, close - open));  // unknown names stay as written
            // The closing percent sign is not consumed, as it may open the next name. In "50% of
            // %TEMP%" the first pair encloses " of ", which is unknown; the scan resumes at the
            // second sign and still expands TEMP.
            i = close;
        }
    }
    return out;
}

// How many terminators RegGetValueA adds: it returns strings terminated even when they were
// stored without.
size_t missing_terminators(DWORD type, const std::vector<BYTE>& d) {
    size_t n = d.size();
    if (type == REG_SZ || type == REG_EXPAND_SZ) return n == 0 || d[n - 1] != 0 ? 1 : 0;
    if (type != REG_MULTI_SZ) return 0;
    if (n == 0 || d[n - 1] != 0) return 2;
    return n < 2 || d[n - 2] != 0 ? 1 : 0;
}

// Maps a stored type to its RRF_RT_ bit. A type without one gives 0, which matches no restriction,
// so such a value can be read only with RRF_RT_ANY.
DWORD type_flag(DWORD type) {
    switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    default: return 0;
    }
}

DWORD get_value_impl(HKEY hkey, LPCSTR sub, LPCSTR name, DWORD flags, LPDWORD type_out, PVOID data, LPDWORD size_io) {
    DWORD types = flags & RRF_RT_ANY;
    if ((data && !size_io) || !types) return ERROR_INVALID_PARAMETER;
    // An expanded REG_EXPAND_SZ comes back as REG_SZ, so asking for that type alone makes no sense.
    if ((types & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND) && types != RRF_RT_ANY)
        return ERROR_INVALID_PARAMETER;

    Target base;
    if (DWORD rc = resolve(hkey, base)) return rc;
    std::shared_ptr<const Tree> tree;
    const Key* key = nullptr;
    if (sub && *sub) {
        REGSAM sam = ((flags & RRF_SUBKEY_WOW6464KEY) ? KEY_WOW64_64KEY : 0) |
                     ((flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : 0);
        if (DWORD rc = find_subkey(base, sub, sam, tree, key)) return rc;
        if (!key) return ERROR_FILE_NOT_FOUND;
    } else {
        if ((base.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
        if (DWORD rc = snapshot(tree)) return rc;
        key = tree->find(base.path);
        if (!key) return base.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    }
    const Value* v = key->find_value(name ? name : "");
    if (!v) return ERROR_FILE_NOT_FOUND;

    // The stored bytes are read in place; only an expanded string is made anew.
    DWORD type = v->type;
    const std::vector<BYTE>* bytes = &v->data;
    std::vector<BYTE> expanded;
    if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
        std::string text(bytes->begin(), bytes->end());
        text.resize(std::strlen(text.c_str()));
        std::string out = expand_environment(text);
        expanded.assign(out.begin(), out.end());
        bytes = &expanded;
        type = REG_SZ;
    }
    if (type_out) *type_out = type;  // reported even when the type is refused
    const size_t stored = bytes->size();
    if (types != RRF_RT_ANY && !(types & type_flag(type))) return ERROR_UNSUPPORTED_TYPE;
    if (types != RRF_RT_ANY && ((type == REG_DWORD && stored != 4) || (type == REG_QWORD && stored != 8) ||
                                (type == REG_BINARY && types == RRF_RT_DWORD && stored != 4) ||
                                (type == REG_BINARY && types == RRF_RT_QWORD && stored != 8)))
        return ERROR_DATATYPE_MISMATCH;

    DWORD size = DWORD(stored + missing_terminators(type, *bytes));
    if (!data) {
        if (size_io) *size_io = size;
        return ERROR_SUCCESS;
    }
    if (*size_io < size) {
        *size_io = size;
        return ERROR_MORE_DATA;
    }
    if (stored) std::memcpy(data, bytes->data(), stored);
    std::memset(static_cast<BYTE*>(data) + stored, 0, size - stored);
    *size_io = size;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace qor::win::reg

using namespace qor::win::reg;

QORWIN_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    return guarded([&]() -> DWORD {
        if (!phkResult) return ERROR_INVALID_PARAMETER;
        Target base;
        if (DWORD rc = resolve(hKey, base)) return rc;
        // Opening a predefined key itself hands back the same handle without a table entry or a
        // lookup in the tree. RegCloseKey() accepts such a handle and does nothing. A request for
        // the 32-bit view goes on, as its path may differ.
        if (base.predefined && (!lpSubKey || !*lpSubKey) && !sees_32bit_view(samDesired)) {
            *phkResult = hKey;
            return ERROR_SUCCESS;
        }
        std::string path;
        if (DWORD rc = subkey_path(base, lpSubKey, samDesired, path)) return rc;
        std::shared_ptr<const Tree> tree;
        if (DWORD rc = snapshot(tree)) return rc;
        const Key* key = tree->find(path);
        if (!key) return ERROR_FILE_NOT_FOUND;
        // Takes the path as stored, not as the caller spelled it. The requested access is granted
        // as asked; it is not compared with what hKey holds.
        return new_handle(key->path, samDesired, phkResult);
    });
}

QORWIN_API LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    // This call has no access parameter, so the new handle gets KEY_ALL_ACCESS.
    return RegOpenKeyExA(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}

QORWIN_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                                          const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    return guarded([&]() -> DWORD {
        if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
        Target base;
        if (DWORD rc = resolve(hKey, base)) return rc;
        std::string path;
        if (DWORD rc = subkey_path(base, lpSubKey, samDesired, path)) return rc;
        std::string shown;
        bool created = false;
        // Lookup and creation happen in one modify() call, so both see the same tree. The path is
        // copied to shown because the key belongs to the tree, and the handle is made only after
        // modify() has succeeded.
        DWORD rc = modify([&](Tree& tree, bool& changed) -> DWORD {
            // A handle to a deleted key cannot be used to bring that key back as the parent of a
            // new one.
            if (!base.predefined && !tree.find(base.path)) return ERROR_KEY_DELETED;
            if (const Key* existing = tree.find(path)) {
                shown = existing->path;
                return ERROR_SUCCESS;
            }
            // Tested only once the key is known to be missing: opening an existing key through
            // this call does not need KEY_CREATE_SUB_KEY.
            if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
            shown = tree.create(path, &created).path;
            changed = created;
            return ERROR_SUCCESS;
        });
        if (rc) return rc;
        if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return new_handle(shown, samDesired, phkResult);
    });
}

QORWIN_API LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    return guarded([&]() -> DWORD {
        Target t;
        // Also makes sure the handle is a registry key. A handle of another kind fails here and is
        // not removed from the shared table.
        if (DWORD rc = resolve(hKey, t)) return rc;
        if (t.predefined) return ERROR_SUCCESS;
        DWORD saved = ::GetLastError();
        bool removed = qor::win::remove_handle(reinterpret_cast<HANDLE>(hKey));
        ::SetLastError(saved);
        return removed ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    });
}

// Returns the bytes exactly as stored, with no expansion and no added terminator; RegGetValueA()
// is the call that does both.
QORWIN_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData) {
    return guarded([&]() -> DWORD {
        if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
        std::shared_ptr<const Tree> tree;
        const Key* key = nullptr;
        if (DWORD rc = open_existing(hKey, KEY_QUERY_VALUE, tree, key)) return rc;
        const Value* v = key->find_value(lpValueName ? lpValueName : "");
        if (!v) return ERROR_FILE_NOT_FOUND;
        if (lpType) *lpType = v->type;
        DWORD size = DWORD(v->data.size());
        if (lpData) {
            // The type has already been reported at this point, and the needed size replaces the
            // caller's count.
            if (*lpcbData < size) {
                *lpcbData = size;
                return ERROR_MORE_DATA;
            }
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (size) std::memcpy(lpData, v->data.data(), size);
        }
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    });
}

QORWIN_API LSTATUS WINAPI RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                                       PVOID pvData, LPDWORD pcbData) {
    // Saved first because a failing call can overwrite *pcbData with the size it needs. With a
    // 4-byte buffer and a 10-byte value, clearing by the new count would write 6 bytes past the
    // end.
    DWORD given = pcbData ? *pcbData : 0;
    LSTATUS rc = guarded([&] { return get_value_impl(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData); });
    if (rc != ERROR_SUCCESS && pvData && given && (dwFlags & RRF_ZEROONFAILURE)) std::memset(pvData, 0, given);
    return rc;
}

QORWIN_API LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                                         DWORD cbData) {
    return guarded([&]() -> DWORD {
        if (!lpData && cbData) return ERROR_NOACCESS;
        std::string_view name = lpValueName ? lpValueName : "";
        if (name.size() > kMaxValueNameLength || !name_fits_file(name)) return ERROR_INVALID_PARAMETER;
        Target t;
        if (DWORD rc = resolve(hKey, t)) return rc;
        if ((t.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
        Value v{std::string(name), dwType, std::vector<BYTE>(lpData, lpData + cbData)};
        return modify([&](Tree& tree, bool& changed) -> DWORD {
            if (!t.predefined && !tree.find(t.path)) return ERROR_KEY_DELETED;
            tree.set_value(t.path, std::move(v));
            changed = true;
            return ERROR_SUCCESS;
        });
    });
}

QORWIN_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    return guarded([&]() -> DWORD {
        if (!lpSubKey) return ERROR_INVALID_PARAMETER;
        Target base;
        if (DWORD rc = resolve(hKey, base)) return rc;
        // An empty subkey on an opened handle is allowed and means that handle's own key.
        if (base.predefined && !*lpSubKey) return ERROR_ACCESS_DENIED;  // a predefined key is never deleted
        std::string path;
        if (DWORD rc = subkey_path(base, lpSubKey, 0, path)) return rc;
        return modify([&](Tree& tree, bool& changed) -> DWORD {
            if (!tree.find(path)) return ERROR_FILE_NOT_FOUND;
            // A path without a backslash is a root key, and a key with subkeys has to be emptied
            // from the bottom up by the caller.
            if (path.find('\\') == std::string::npos || tree.has_subkeys(path)) return ERROR_ACCESS_DENIED;
            changed = tree.erase(path);
            return changed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
        });
    });
}

QORWIN_API LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return guarded([&]() -> DWORD {
        Target t;
        if (DWORD rc = resolve(hKey, t)) return rc;
        if ((t.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
        std::string_view name = lpValueName ? lpValueName : "";
        return modify([&](Tree& tree, bool& changed) -> DWORD {
            if (!tree.find(t.path)) return t.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
            changed = tree.delete_value(t.path, name);
            // ERROR_FILE_NOT_FOUND stands for a missing value here, and changed stays false
            // because the tree is as before.
            return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
    });
}

// Each call takes a new snapshot, and dwIndex is a position in that snapshot's list. Removing a
// subkey between calls can therefore shift the ones not yet read.
QORWIN_API LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                        LPSTR lpClass, LPDWORD lpcchClass, struct _FILETIME* lpftLastWriteTime) {
    return guarded([&]() -> DWORD {
        if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
        std::shared_ptr<const Tree> tree;
        const Key* key = nullptr;
        if (DWORD rc = open_existing(hKey, KEY_ENUMERATE_SUB_KEYS, tree, key)) return rc;
        auto names = tree->subkeys(key->path);
        if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
        const std::string& name = names[dwIndex];
        // The count includes the terminator on the way in but not on the way out: "Run" needs 4
        // and reports 3. On failure the count is left as it was.
        if (name.size() >= *lpcchName) return ERROR_MORE_DATA;
        if (lpClass && *lpcchClass < 1) return ERROR_MORE_DATA;
        std::memcpy(lpName, name.c_str(), name.size() + 1);
        *lpcchName = DWORD(name.size());
        if (lpClass) {
            // No class names are kept, so the class is reported as empty.
            lpClass[0] = 0;
            *lpcchClass = 0;
        }
        put_filetime(lpftLastWriteTime);
        return ERROR_SUCCESS;
    });
}

QORWIN_API LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                                        LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    return guarded([&]() -> DWORD {
        if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
        std::shared_ptr<const Tree> tree;
        const Key* key = nullptr;
        if (DWORD rc = open_existing(hKey, KEY_QUERY_VALUE, tree, key)) return rc;
        if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& v = key->values[dwIndex];
        // A short name buffer fails before anything is written, and the needed length is not
        // reported; RegQueryInfoKeyA() gives the longest one.
        if (v.name.size() >= *lpcchValueName) return ERROR_MORE_DATA;
        DWORD size = DWORD(v.data.size());
        if (lpType) *lpType = v.type;
        // Type and needed size are reported here, but the name is copied only once both buffers
        // are known to be large enough.
        if (lpData && *lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        std::memcpy(lpValueName, v.name.c_str(), v.name.size() + 1);
        *lpcchValueName = DWORD(v.name.size());
        if (lpData && size) std::memcpy(lpData, v.data.data(), size);
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    });
}

QORWIN_API LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                           LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                           LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                           LPDWORD lpcbSecurityDescriptor, struct _FILETIME* lpftLastWriteTime) {
    return guarded([&]() -> DWORD {
        if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
        std::shared_ptr<const Tree> tree;
        const Key* key = nullptr;
        // KEY_QUERY_VALUE is enough for this call, even for the subkey figures.
        if (DWORD rc = open_existing(hKey, KEY_QUERY_VALUE, tree, key)) return rc;
        if (lpClass) {
            if (*lpcchClass < 1) return ERROR_MORE_DATA;
            lpClass[0] = 0;
        }
        if (lpcchClass) *lpcchClass = 0;
        auto names = tree->subkeys(key->path);
        DWORD max_sub = 0, max_name = 0, max_data = 0;
        // Name lengths leave out the terminator, so a caller sizing a buffer for the enumeration
        // calls must add one. If the longest subkey is "Run", this gives 3 and the buffer needs 4.
        // Data lengths are the stored byte counts.
        for (const auto& n : names) max_sub = std::max(max_sub, DWORD(n.size()));
        for (const auto& v : key->values) {
            max_name = std::max(max_name, DWORD(v.name.size()));
            max_data = std::max(max_data, DWORD(v.data.size()));
        }
        if (lpcSubKeys) *lpcSubKeys = DWORD(names.size());
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_sub;
        if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
        if (lpcValues) *lpcValues = DWORD(key->values.size());
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_name;
        if (lpcbMaxValueLen) *lpcbMaxValueLen = max_data;
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
        put_filetime(lpftLastWriteTime);
        return ERROR_SUCCESS;
    });
}
