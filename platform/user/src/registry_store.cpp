#include "registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "qorbase/atomic_file.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"

namespace qor::win::reg {

// A linear scan that ignores case. Tree::set_value replaces a value of the same name instead of
// adding a second, so the first match is enough. The pointer is good only until values grows or
// shrinks.
const Value* Key::find_value(std::string_view name) const {
    for (const auto& v : values)
        if (qor::base::iequals(v.name, name)) return &v;
    return nullptr;
}

Value* Key::find_value(std::string_view name) {
    return const_cast<Value*>(static_cast<const Key*>(this)->find_value(name));
}

namespace {

constexpr std::string_view kHives[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS"};

// Splits on backslashes; false on an empty component other than one trailing backslash.
bool split(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    // Only one backslash is dropped: "A\B\" gives A and B, but "A\\" still ends in a backslash
    // after the cut, yields an empty second part and fails. The parts are views into path, so the
    // caller's text must outlive them.
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty()) return false;
        parts.push_back(part);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The checks of full_path and join_path in one pass, without splitting: an empty component other
// than one trailing backslash is ERROR_BAD_PATHNAME (it wins), a name over 255 characters or with a
// line break ERROR_INVALID_PARAMETER. Sets trimmed to the path without its trailing backslash.
DWORD check_path(std::string_view path, std::string_view& trimmed) {
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    trimmed = path;
    if (path.empty()) return ERROR_SUCCESS;
    DWORD rc = ERROR_SUCCESS;
    size_t length = 0;
    for (char c : path) {
        if (c == '\\') {
            if (length == 0) return ERROR_BAD_PATHNAME;
            length = 0;
            continue;
        }
        if (++length > kMaxKeyNameLength || c == '\r' || c == '\n') rc = ERROR_INVALID_PARAMETER;
    }
    return length == 0 ? ERROR_BAD_PATHNAME : rc;
}

}  // namespace

Tree::Tree() {
    // The map key is folded for lookup, while Key::path keeps the spelling that is shown to
    // callers.
    for (auto h : kHives) keys_.emplace(fold(h), Key{std::string(h), {}});
}

const Key* Tree::find(std::string_view path) const {
    // Folded on the stack: a read of an unchanged tree allocates nothing here.
    char buf[512];
    if (path.size() > sizeof buf) {
        auto it = keys_.find(fold(path));
        return it == keys_.end() ? nullptr : &it->second;
    }
    for (size_t i = 0; i < path.size(); ++i) buf[i] = qor::base::ascii_lower(path[i]);
    auto it = keys_.find(std::string_view(buf, path.size()));
    return it == keys_.end() ? nullptr : &it->second;
}

Key* Tree::find(std::string_view path) { return const_cast<Key*>(static_cast<const Tree*>(this)->find(path)); }

// Walks the path from the hive down, adding each level that is absent, so a key made here has all
// its ancestors. created becomes true if even one level was added. Expects a path in the form
// full_path builds.
Key& Tree::create(std::string_view path, bool* created) {
    if (created) *created = false;
    std::vector<std::string_view> parts;
    split(path, parts);
    std::string folded;
    Key* key = nullptr;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) folded += '\\';
        folded += fold(parts[i]);
        auto it = keys_.find(folded);
        if (it == keys_.end()) {
            // The parent's stored spelling wins over the caller's: with
            // "HKEY_LOCAL_MACHINE\Software" present, creating "hkey_local_machine\SOFTWARE\X"
            // stores "HKEY_LOCAL_MACHINE\Software\X".
            std::string shown = key ? key->path + "\\" + std::string(parts[i]) : std::string(parts[i]);
            it = keys_.emplace(folded, Key{std::move(shown), {}}).first;
            if (created) *created = true;
        }
        // Inserting into a std::map leaves its other elements in place, so this pointer still
        // holds when the next level is added.
        key = &it->second;
    }
    return *key;
}

bool Tree::has_subkeys(std::string_view path) const {
    // The backslash belongs to the prefix because a sibling such as "X-1" sorts between "X" and
    // "X\A". Starting at "X\" skips it, and everything below X then lies in one unbroken run.
    std::string prefix = fold(path) + "\\";
    auto it = keys_.lower_bound(prefix);
    return it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> Tree::subkeys(std::string_view path) const {
    std::string prefix = fold(path) + "\\";
    std::vector<std::string> names;
    for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        // Another backslash after the prefix means a grandchild or deeper: listing "X" takes "X\A"
        // and passes over "X\A\B".
        if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
        // The prefix length was measured on the folded path but cuts the shown one, which works
        // because folding ASCII case keeps the length.
        names.push_back(it->second.path.substr(prefix.size()));
    }
    return names;
}

bool Tree::erase(std::string_view path) {
    std::string key = fold(path);
    if (key.find('\\') == std::string::npos) return false;  // hive roots stay
    return keys_.erase(key) > 0;
}

size_t Tree::erase_tree(std::string_view path) {
    std::string key = fold(path);
    if (key.find('\\') == std::string::npos) return 0;
    // The key itself goes first and separately, since siblings may sort between it and its
    // descendants. The count therefore includes it: X with A and A\B below it returns 3.
    size_t n = keys_.erase(key);
    std::string prefix = key + "\\";
    auto it = keys_.lower_bound(prefix);
    while (it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
        it = keys_.erase(it);
        ++n;
    }
    return n;
}

// Creates the key and its parents when they are missing, so a value can be set without a create
// call first. An existing value keeps its place in the order.
void Tree::set_value(std::string_view path, Value v) {
    Key& key = create(path);
    if (Value* old = key.find_value(v.name)) {
        old->type = v.type;  // keeps the name's first spelling, as Windows does
        old->data = std::move(v.data);
    } else {
        key.values.push_back(std::move(v));
    }
}

bool Tree::delete_value(std::string_view path, std::string_view name) {
    Key* key = find(path);
    if (!key) return false;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (qor::base::iequals(it->name, name)) {
            key->values.erase(it);
            return true;
        }
    }
    return false;
}

// The result may be more than one component: HKCR stands for a key inside HKEY_LOCAL_MACHINE, not
// for a root of its own. An empty result tells full_path that the name is an ordinary key name.
std::string hive_name(std::string_view first) {
    struct Alias {
        std::string_view shortname, longname;
    };
    static constexpr Alias aliases[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE"},
        {"HKCU", "HKEY_CURRENT_USER"},
        {"HKU", "HKEY_USERS"},
        {"HKCR", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"},
        {"HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"},
    };
    for (auto h : kHives)
        if (qor::base::iequals(first, h)) return std::string(h);
    for (const auto& a : aliases)
        if (qor::base::iequals(first, a.shortname)) return std::string(a.longname);
    return {};
}

bool name_fits_file(std::string_view name) { return name.find_first_of("\r\n") == std::string_view::npos; }

DWORD full_path(std::string_view path, std::string& out) {
    if (DWORD rc = check_path(path, path)) return rc;
    size_t slash = path.find('\\');
    std::string hive = path.empty() ? std::string() : hive_name(path.substr(0, slash));
    out = hive.empty() ? std::string(kMachine) : hive;
    std::string_view rest = hive.empty() ? path : slash == path.npos ? std::string_view() : path.substr(slash + 1);
    if (!rest.empty()) {
        out += '\\';
        out += rest;
    }
    return ERROR_SUCCESS;
}

DWORD join_path(std::string_view base, std::string_view sub, std::string& out) {
    if (DWORD rc = check_path(sub, sub)) return rc;
    out.reserve(base.size() + 1 + sub.size());
    out = base;
    if (!sub.empty()) {
        out += '\\';
        out += sub;
    }
    return ERROR_SUCCESS;
}

std::string redirect_to_32bit_view(std::string_view path) {
    std::vector<std::string_view> parts;
    // Paths outside HKEY_LOCAL_MACHINE\SOFTWARE, malformed ones and those already under
    // Wow6432Node come back as given, so applying the function twice changes nothing more. Aliases
    // such as HKLM are not recognised here; run full_path first.
    if (!split(path, parts) || parts.size() < 2 || !qor::base::iequals(parts[0], kMachine) ||
        !qor::base::iequals(parts[1], "SOFTWARE") || (parts.size() > 2 && qor::base::iequals(parts[2], "Wow6432Node")))
        return std::string(path);
    std::string out = std::string(parts[0]) + "\\" + std::string(parts[1]) + "\\Wow6432Node";
    for (size_t i = 2; i < parts.size(); ++i) out += "\\" + std::string(parts[i]);
    return out;
}

bool sees_32bit_view(REGSAM sam) {
    if constexpr (sizeof(void*) == 8) {
        // A 64-bit process gets the 32-bit view only by asking for it.
        return (sam & KEY_WOW64_32KEY) != 0;
    } else {
        // A 32-bit Windows has one view and ignores the flags.
        if (!base::process_is_wow64()) return false;
        // A 32-bit process on 64-bit Windows starts from the 32-bit view and leaves it only with
        // KEY_WOW64_64KEY alone. When both flags are set, the 32-bit view wins, as it does in the
        // branch above.
        return (sam & KEY_WOW64_64KEY) == 0 || (sam & KEY_WOW64_32KEY) != 0;
    }
}

// ---- the file store ----

namespace {

using qor::base::UniqueFd;

// Tells one version of the registry file from another without reading it. All four fields must
// match for the cache to be used.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    off_t size = 0;
    bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
}

// Holds one tree, for the file used last; a different root's file displaces it.
struct Cache {
    std::mutex lock;  // guards everything below
    std::string file;
    FileId id;
    std::shared_ptr<const Tree> tree;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: registry calls may come from atexit handlers
    return *c;
}

std::shared_ptr<const Tree> empty_tree() {
    static const auto* t = new std::shared_ptr<const Tree>(std::make_shared<Tree>());
    return *t;
}

// The caller gets its own reference, so a tree it is reading stays alive and unchanged when
// remember() puts a newer one in the slot.
std::shared_ptr<const Tree> cached(const std::string& file, const FileId& id) {
    auto& c = cache();
    std::lock_guard lock(c.lock);
    if (c.tree && c.file == file && c.id == id) return c.tree;
    return nullptr;
}

void remember(const std::string& file, const FileId& id, std::shared_ptr<const Tree> tree) {
    auto& c = cache();
    std::lock_guard lock(c.lock);
    c.file = file;
    c.id = id;
    c.tree = std::move(tree);
}

bool read_all(int fd, std::string& text) {
    text.clear();
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any data arrives; that is a retry, not an I/O
        // error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, size_t(n));
    }
}

// Loads the file as it is now; the identity comes from the descriptor read, so a rename between
// a stat and the read cannot pair one version's identity with another's content.
DWORD load(const std::string& file, std::shared_ptr<const Tree>& out, FileId& id) {
    UniqueFd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) {
        if (errno != ENOENT) return ERROR_REGISTRY_IO_FAILED;
        // A root with no registry file yet counts as an empty registry, hive roots included, not
        // as a failure. The zeroed id gives modify() an old time of 0 to build on.
        out = empty_tree();
        id = {};
        return ERROR_SUCCESS;
    }
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return ERROR_REGISTRY_IO_FAILED;
    id = id_of(st);
    // Checked again although snapshot() has already looked: modify() comes here directly, and
    // another thread may have filled the cache meanwhile.
    if (auto t = cached(file, id)) {
        out = std::move(t);
        return ERROR_SUCCESS;
    }
    std::string text;
    if (!read_all(f.get(), text)) return ERROR_REGISTRY_IO_FAILED;
    std::vector<Op> ops;
    std::string error;
    // A text that does not parse is never cached, so each call reports the corruption until the
    // file changes, and modify() stops before writing over it.
    if (!parse_reg(text, ops, error)) return ERROR_REGISTRY_CORRUPT;
    auto tree = std::make_shared<Tree>();
    apply_ops(*tree, ops);
    out = tree;
    remember(file, id, tree);
    return ERROR_SUCCESS;
}

// False when there is no root.
bool registry_file(std::string& out) {
    auto r = base::root_view();
    if (!r) return false;
    constexpr std::string_view kName = "/registry.reg";
    out.reserve(r->size() + kName.size());  // one allocation, not two
    out.assign(*r).append(kName);
    return true;
}

int64_t now_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

DWORD snapshot(std::shared_ptr<const Tree>& out) {
    try {
        std::string file;
        if (!registry_file(file)) return ERROR_REGISTRY_IO_FAILED;
        struct stat st;
        if (::stat(file.c_str(), &st) == 0) {
            if (auto t = cached(file, id_of(st))) {
                out = std::move(t);
                return ERROR_SUCCESS;
            }
        } else if (errno == ENOENT) {
            out = empty_tree();
            return ERROR_SUCCESS;
        }
        FileId id;
        return load(file, out, id);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

DWORD modify(const std::function<DWORD(Tree& tree, bool& changed)>& change) {
    try {
        std::string file;
        if (!registry_file(file)) return ERROR_REGISTRY_IO_FAILED;
        UniqueFd lock(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, qor::base::kOwnerFileMode));
        if (lock.get() < 0) return ERROR_REGISTRY_IO_FAILED;
        while (::flock(lock.get(), LOCK_EX) != 0)
            if (errno != EINTR) return ERROR_REGISTRY_IO_FAILED;

        std::shared_ptr<const Tree> current;
        FileId old_id;
        if (DWORD rc = load(file, current, old_id)) return rc;
        Tree tree = *current;
        bool changed = false;
        DWORD rc = change(tree, changed);
        if (rc != ERROR_SUCCESS || !changed) return rc;

        std::string text = format_reg(tree);
        // Every version gets a later modification time than the one it replaces, so a cached
        // version is never mistaken for a newer one that reused its inode within a clock tick.
        int64_t stamp = std::max(now_ns(), old_id.mtime_ns + 1);
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time_t(stamp / 1000000000);
        times[0].tv_nsec = times[1].tv_nsec = long(stamp % 1000000000);
        struct stat st;
        if (qor::base::write_file_atomic(file, text, qor::base::kOwnerFileMode, [&](int fd) {
                return ::futimens(fd, times) == 0 && ::fstat(fd, &st) == 0;
            }) != 0)
            return ERROR_REGISTRY_IO_FAILED;
        remember(file, id_of(st), std::make_shared<const Tree>(std::move(tree)));
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

int64_t last_write_ns() {
    std::string file;
    struct stat st;
    if (!registry_file(file) || ::stat(file.c_str(), &st) != 0) return 0;
    return id_of(st).mtime_ns;
}

// ---- conveniences ----

DWORD get_value(std::string_view key, std::string_view name, Value& out) {
    std::string path;
    if (DWORD rc = full_path(key, path)) return rc;
    std::shared_ptr<const Tree> tree;
    if (DWORD rc = snapshot(tree)) return rc;
    const Key* k = tree->find(path);
    const Value* v = k ? k->find_value(name) : nullptr;
    // A missing key and a missing value give the same status.
    if (!v) return ERROR_FILE_NOT_FOUND;
    out = *v;
    return ERROR_SUCCESS;
}

DWORD get_dword(std::string_view key, std::string_view name, DWORD& out) {
    Value v;
    if (DWORD rc = get_value(key, name, v)) return rc;
    // The size is checked as well as the type, because the data may come from a .reg text and the
    // copy below reads exactly four bytes.
    if (v.type != REG_DWORD || v.data.size() != sizeof(DWORD)) return ERROR_UNSUPPORTED_TYPE;
    std::memcpy(&out, v.data.data(), sizeof out);
    return ERROR_SUCCESS;
}

DWORD get_string(std::string_view key, std::string_view name, std::string& out) {
    Value v;
    if (DWORD rc = get_value(key, name, v)) return rc;
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
    out.assign(v.data.begin(), v.data.end());
    // Data without a terminator works too, since c_str() supplies one; "a\0b\0" comes back as "a".
    out.resize(std::strlen(out.c_str()));  // up to the first terminator
    return ERROR_SUCCESS;
}

DWORD set_value(std::string_view key, std::string_view name, DWORD type, const void* data, size_t size) {
    if (name.size() > kMaxValueNameLength || !name_fits_file(name) || (size && !data)) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (DWORD rc = full_path(key, path)) return rc;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    return modify([&](Tree& tree, bool& changed) {
        tree.set_value(path, Value{std::string(name), type, std::vector<BYTE>(bytes, bytes + size)});
        changed = true;
        return DWORD(ERROR_SUCCESS);
    });
}

DWORD set_dword(std::string_view key, std::string_view name, DWORD value) {
    return set_value(key, name, REG_DWORD, &value, sizeof value);
}

DWORD set_string(std::string_view key, std::string_view name, std::string_view value, DWORD type) {
    // A string_view need not end in a zero byte, so the copy supplies one. It is stored as part of
    // the data: "abc" takes 4 bytes.
    std::string z(value);
    return set_value(key, name, type, z.c_str(), z.size() + 1);
}

DWORD create_key(std::string_view key) {
    std::string path;
    if (DWORD rc = full_path(key, path)) return rc;
    return modify([&](Tree& tree, bool& changed) {
        // The created flag doubles as changed, so creating a key that exists succeeds without
        // writing the file.
        tree.create(path, &changed);
        return DWORD(ERROR_SUCCESS);
    });
}

DWORD delete_tree(std::string_view key) {
    std::string path;
    if (DWORD rc = full_path(key, path)) return rc;
    return modify([&](Tree& tree, bool& changed) {
        // erase_tree() returns 0 both for a hive root and for an absent key; this test beforehand
        // gives the root its own status.
        if (path.find('\\') == std::string::npos) return DWORD(ERROR_ACCESS_DENIED);
        changed = tree.erase_tree(path) > 0;
        return changed ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_FILE_NOT_FOUND);
    });
}

DWORD delete_value(std::string_view key, std::string_view name) {
    std::string path;
    if (DWORD rc = full_path(key, path)) return rc;
    return modify([&](Tree& tree, bool& changed) {
        changed = tree.delete_value(path, name);
        return changed ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_FILE_NOT_FOUND);
    });
}

DWORD list_subkeys(std::string_view key, std::vector<std::string>& names) {
    std::string path;
    if (DWORD rc = full_path(key, path)) return rc;
    std::shared_ptr<const Tree> tree;
    if (DWORD rc = snapshot(tree)) return rc;
    // subkeys() returns an empty list for an absent key as well, so this is what separates "not
    // there" from "has none".
    if (!tree->find(path)) return ERROR_FILE_NOT_FOUND;
    names = tree->subkeys(path);
    return ERROR_SUCCESS;
}

DWORD import_reg(std::string_view text, std::string& error) {
    std::vector<Op> ops;
    try {
        // Parsing comes before the lock is taken, so a bad text neither delays other writers nor
        // reaches the tree.
        if (!parse_reg(text, ops, error)) return ERROR_INVALID_DATA;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    return modify([&](Tree& tree, bool& changed) {
        apply_ops(tree, ops);
        changed = true;
        return DWORD(ERROR_SUCCESS);
    });
}

DWORD export_reg(std::string_view key, std::string& text) {
    std::string path;
    // An empty key means the whole tree here. full_path() would turn it into HKEY_LOCAL_MACHINE,
    // so it must not be called for it.
    if (!key.empty())
        if (DWORD rc = full_path(key, path)) return rc;
    std::shared_ptr<const Tree> tree;
    if (DWORD rc = snapshot(tree)) return rc;
    if (!path.empty() && !tree->find(path)) return ERROR_FILE_NOT_FOUND;
    text = format_reg(*tree, path);
    return ERROR_SUCCESS;
}

}  // namespace qor::win::reg
