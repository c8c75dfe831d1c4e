// LoadLibraryA and its kin over the dynamic linker. A module handle is the module's image base (the
// address of its mapped ELF header); the table below counts our own loads of each module, so that
// FreeLibrary gives back exactly the references LoadLibraryA took.

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>
#include <qorwin/dllmain.h>
#include <shlobj.h>
#include <winver.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "export_table.h"
#include "folders.h"
#include "module_common.h"
#include "module_elf.h"
#include "qorbase/root.h"

namespace qor::win {
namespace {

struct Loaded {
    void* dl = nullptr;
    std::string host_path;
    unsigned count = 0;
};

// Windows' loader lock: recursive, because DllMain may itself load or look up modules.
struct LoaderState {
    std::recursive_mutex lock;
    std::map<uintptr_t, Loaded> modules;       // guarded by lock
    std::optional<std::string> dll_directory;  // guarded by lock; as the caller gave it
};

LoaderState& state() {
    static auto* s = new LoaderState;  // never destroyed: DllMain may run during exit
    return *s;
}

// Names of the Windows system DLLs whose subsets qorwin itself implements.
constexpr const char* kSystemDlls[] = {"kernel32.dll", "kernelbase.dll", "advapi32.dll", "version.dll",
                                       "shell32.dll",  "setupapi.dll",   "cfgmgr32.dll", "ntdll.dll"};

const char g_anchor = 0;

uintptr_t base_of_address(const void* addr) {
    Dl_info di;
    if (!addr || ::dladdr(addr, &di) == 0) return 0;
    return reinterpret_cast<uintptr_t>(di.dli_fbase);
}

uintptr_t base_of_dl(void* dl) {
    link_map* lm = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return 0;
    return base_of_address(lm->l_ld);
}

uintptr_t self_base() {
    static const uintptr_t b = base_of_address(&g_anchor);
    return b;
}

std::string exe_path() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

uintptr_t exe_base() {
    static const uintptr_t b = [] {
        void* dl = ::dlopen(nullptr, RTLD_NOW);
        uintptr_t base = dl ? base_of_dl(dl) : 0;
        if (dl) ::dlclose(dl);
        return base;
    }();
    return b;
}

std::string_view file_part(std::string_view p) {
    auto slash = p.find_last_of("/\\");
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool has_separator(std::string_view p) { return p.find_first_of("/\\") != std::string_view::npos; }

// ".dll" goes on a name without an extension; a trailing dot means "no extension, add none".
std::string with_default_extension(std::string_view name) {
    std::string_view file = file_part(name);
    if (!file.empty() && file.back() == '.') return std::string(name.substr(0, name.size() - 1));
    if (file.find('.') == std::string_view::npos) return std::string(name) + ".dll";
    return std::string(name);
}

bool is_system_dll(std::string_view bare) {
    for (const char* n : kSystemDlls)
        if (iequals(bare, n)) return true;
    return false;
}

std::string absolute(const std::string& p) {
    if (!p.empty() && p.front() == '/') return p;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

bool is_regular(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file of that name in a host folder, matched without regard to case when no exact match exists.
std::optional<std::string> find_in_dir(const std::string& dir, const std::string& file) {
    if (dir.empty()) return std::nullopt;
    std::string exact = dir + "/" + file;
    if (is_regular(exact)) return exact;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (iequals(e->d_name, file) && is_regular(dir + "/" + e->d_name)) {
            found = dir + "/" + e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The folders a bare name is looked for in, in order. The current directory is not among them.
std::vector<std::string> search_dirs() {
    std::vector<std::string> dirs;
    std::string exe = exe_path();
    if (auto slash = exe.rfind('/'); slash != std::string::npos) dirs.push_back(exe.substr(0, slash));
    if (state().dll_directory && !state().dll_directory->empty())
        if (auto d = host_path_of(*state().dll_directory)) dirs.push_back(*d);
    if (auto d = qor::base::windows_to_host(own_system_dir())) dirs.push_back(*d);
    if (auto d = qor::base::windows_to_host(kWindowsDir)) dirs.push_back(*d);
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            // A Windows folder in PATH holds a colon of its own: "C:\x" splits as "C" and "\x".
            if (entry.size() == 1 && !rest.empty() && (rest.front() == '\\' || rest.front() == '/')) {
                auto next = rest.find(':');
                std::string joined = std::string(entry) + ":" + std::string(rest.substr(0, next));
                rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
                if (auto d = host_path_of(joined)) dirs.push_back(*d);
                continue;
            }
            if (!entry.empty())
                if (auto d = host_path_of(entry)) dirs.push_back(*d);
        }
    }
    return dirs;
}

struct MappedObject {
    std::string name;  // as the dynamic linker knows it; empty for the executable
    uintptr_t base = 0;
};

std::vector<MappedObject> mapped_objects() {
    struct Raw {
        std::string name;
        const void* phdr;
    };
    std::vector<Raw> raw;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            static_cast<std::vector<Raw>*>(data)->push_back({info->dlpi_name ? info->dlpi_name : "", info->dlpi_phdr});
            return 0;
        },
        &raw);
    std::vector<MappedObject> out;
    for (auto& r : raw) out.push_back({std::move(r.name), base_of_address(r.phdr)});
    return out;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A module already mapped in this process that the name stands for, or 0.
uintptr_t find_mapped(std::string_view name) {
    const std::string wanted = with_default_extension(name);
    if (!has_separator(wanted)) {
        if (is_system_dll(wanted)) return self_base();
        for (const auto& o : mapped_objects()) {
            if (!o.name.empty() && iequals(file_part(o.name), wanted)) return o.base;
        }
        return 0;
    }
    auto host = host_path_of(wanted);
    if (!host) return 0;
    const std::string exe = exe_path();
    for (const auto& o : mapped_objects())
        if (same_file(o.name.empty() ? exe : o.name, *host)) return o.base;
    return 0;
}

// A dlopen handle for a mapped module (one more reference: dlclose it), or nullptr.
void* handle_of_mapped(uintptr_t base) {
    Dl_info di;
    link_map* lm = nullptr;
    if (base == 0 ||
        ::dladdr1(reinterpret_cast<void*>(base), &di, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 ||
        reinterpret_cast<uintptr_t>(di.dli_fbase) != base || !lm)
        return nullptr;
    const bool is_exe = !lm->l_name || !*lm->l_name || base == exe_base();
    return ::dlopen(is_exe ? nullptr : lm->l_name, RTLD_NOW | RTLD_NOLOAD);
}

DWORD error_from_dlerror() {
    const char* e = ::dlerror();
    std::string_view msg = e ? e : "";
    if (msg.find("undefined symbol") != std::string_view::npos) return ERROR_PROC_NOT_FOUND;
    if (msg.find("ELF") != std::string_view::npos ||
        msg.find("position-independent executable") != std::string_view::npos)
        return ERROR_BAD_EXE_FORMAT;
    return ERROR_MOD_NOT_FOUND;
}

// False when the module carries a DLL entry record whose attach returned FALSE.
bool attach_succeeded(void* dl, const std::string& host_path, uintptr_t base) {
    elf::Section s;
    if (elf::find_section(host_path, QOR_DLL_ENTRY_SECTION, s) != elf::Status::ok || !s.has_data ||
        s.size < sizeof(qor_dll_entry_record))
        return true;
    link_map* lm = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return true;
    const auto addr = static_cast<uintptr_t>(lm->l_addr + s.addr);
    if (base_of_address(reinterpret_cast<const void*>(addr)) != base) return true;
    qor_dll_entry_record rec;
    std::memcpy(&rec, reinterpret_cast<const void*>(addr), sizeof rec);
    return rec.magic != QOR_DLL_ENTRY_MAGIC || rec.attach_result != 0;
}

// A name that is no ELF symbol of the module, or an ordinal, through the module's export table.
FARPROC from_export_table(void* dl, uintptr_t base, LPCSTR proc) {
    link_map* lm = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
    const std::string file = lm->l_name && *lm->l_name ? lm->l_name : exe_path();
    std::vector<uint8_t> bytes;
    if (elf::read_section(file, QOR_EXPORT_SECTION, exports::kMaxTable, bytes) != elf::Status::ok) return nullptr;
    const auto table = exports::parse(bytes.data(), bytes.size());
    if (!table) return nullptr;
    const auto ordinal = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(proc));
    const bool by_name = reinterpret_cast<uintptr_t>(proc) >= 0x10000;
    const std::string* symbol = exports::symbol_for(*table, by_name ? proc : nullptr, ordinal);
    if (!symbol) return nullptr;
    void* sym = ::dlsym(dl, symbol->c_str());
    return sym && base_of_address(sym) == base ? reinterpret_cast<FARPROC>(sym) : nullptr;
}

HMODULE fail(DWORD error) {
    ::SetLastError(error);
    return nullptr;
}

HMODULE load_file(const std::string& path) {
    const std::string host = absolute(path);
    ::dlerror();
    void* dl = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) return fail(error_from_dlerror());
    const uintptr_t base = base_of_dl(dl);
    if (base == 0) {
        ::dlclose(dl);
        return fail(ERROR_GEN_FAILURE);
    }
    auto& mods = state().modules;
    if (auto it = mods.find(base); it != mods.end()) {
        ++it->second.count;  // this load's reference stays with the module
        return reinterpret_cast<HMODULE>(base);
    }
    if (!attach_succeeded(dl, host, base)) {
        ::dlclose(dl);
        return fail(ERROR_DLL_INIT_FAILED);
    }
    mods[base] = Loaded{dl, host, 1};
    return reinterpret_cast<HMODULE>(base);
}

HMODULE load(std::string_view name) {
    const std::string file = with_default_extension(name);
    if (has_separator(file)) {
        auto host = host_path_of(file);
        if (!host) return fail(ERROR_MOD_NOT_FOUND);
        switch (elf::check_loadable(*host)) {
        case elf::Fit::missing: return fail(ERROR_MOD_NOT_FOUND);
        case elf::Fit::unreadable: return fail(ERROR_ACCESS_DENIED);
        case elf::Fit::foreign: return fail(ERROR_BAD_EXE_FORMAT);
        case elf::Fit::loadable: break;
        }
        return load_file(*host);
    }
    if (is_system_dll(file)) return reinterpret_cast<HMODULE>(self_base());
    // A module of that name already loaded is used wherever it came from.
    for (const auto& [base, m] : state().modules)
        if (iequals(file_part(m.host_path), file)) return load_file(m.host_path);
    bool saw_foreign = false;
    for (const auto& dir : search_dirs()) {
        auto found = find_in_dir(dir, file);
        if (!found) continue;
        switch (elf::check_loadable(*found)) {
        case elf::Fit::loadable: return load_file(*found);
        case elf::Fit::foreign: saw_foreign = true; break;  // another bitness: keep looking
        default: break;
        }
    }
    return fail(saw_foreign ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
}

// qorwin functions that programs look up by name instead of linking, for processes that carry
// qorwin inside their executable, where the dynamic symbol table does not list them.
FARPROC builtin_export(std::string_view name) {
    struct Entry {
        const char* name;
        FARPROC fn;
    };
    static const Entry table[] = {
        {"IsWow64Process", reinterpret_cast<FARPROC>(&IsWow64Process)},
        {"SetDllDirectoryA", reinterpret_cast<FARPROC>(&SetDllDirectoryA)},
        {"GetSystemWow64DirectoryA", reinterpret_cast<FARPROC>(&GetSystemWow64DirectoryA)},
        {"GetVersionExA", reinterpret_cast<FARPROC>(&GetVersionExA)},
        {"SHGetFolderPathA", reinterpret_cast<FARPROC>(&SHGetFolderPathA)},
        {"GetFileVersionInfoSizeA", reinterpret_cast<FARPROC>(&GetFileVersionInfoSizeA)},
        {"GetFileVersionInfoA", reinterpret_cast<FARPROC>(&GetFileVersionInfoA)},
        {"VerQueryValueA", reinterpret_cast<FARPROC>(&VerQueryValueA)},
    };
    for (const auto& e : table)
        if (name == e.name) return e.fn;
    return nullptr;
}

}  // namespace
}  // namespace qor::win

using namespace qor::win;

QORWIN_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    return guarded<HMODULE>(nullptr, [&]() -> HMODULE {
        if (!lpLibFileName || !*lpLibFileName) return fail(ERROR_INVALID_PARAMETER);
        std::lock_guard lock(state().lock);
        return load(lpLibFileName);
    });
}

QORWIN_API BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        const auto base = reinterpret_cast<uintptr_t>(hLibModule);
        std::lock_guard lock(state().lock);
        auto& mods = state().modules;
        auto it = mods.find(base);
        if (it == mods.end()) {
            // Modules mapped at start-up (and qorwin itself) stay for the life of the process.
            if (base != 0 && base_of_address(hLibModule) == base) return TRUE;
            ::SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        void* dl = it->second.dl;
        if (--it->second.count == 0) mods.erase(it);
        ::dlclose(dl);  // the last one runs the module's DLL_PROCESS_DETACH
        return TRUE;
    });
}

QORWIN_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    return guarded<FARPROC>(nullptr, [&]() -> FARPROC {
        const uintptr_t base = hModule ? reinterpret_cast<uintptr_t>(hModule) : exe_base();
        void* dl = nullptr;
        bool own_ref = false;
        {
            std::lock_guard lock(state().lock);
            if (auto it = state().modules.find(base); it != state().modules.end()) dl = it->second.dl;
        }
        if (!dl) {
            dl = handle_of_mapped(base);
            own_ref = dl != nullptr;
        }
        if (!dl) {
            ::SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        FARPROC result = nullptr;
        // A "name" below 0x10000 is an ordinal, which only the module's export table knows.
        if (lpProcName && reinterpret_cast<uintptr_t>(lpProcName) >= 0x10000) {
            void* sym = ::dlsym(dl, lpProcName);
            // dlsym also searches the module's dependencies; Windows looks in the module alone.
            if (sym && base_of_address(sym) == base) result = reinterpret_cast<FARPROC>(sym);
            if (!result && base == self_base()) result = builtin_export(lpProcName);
        }
        if (!result && lpProcName) result = from_export_table(dl, base, lpProcName);
        if (own_ref) ::dlclose(dl);
        if (!result) ::SetLastError(ERROR_PROC_NOT_FOUND);
        return result;
    });
}

QORWIN_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    return guarded<HMODULE>(nullptr, [&]() -> HMODULE {
        if (!lpModuleName) return reinterpret_cast<HMODULE>(exe_base());
        // No loader lock: this asks the dynamic linker only, and DllMain of a module that code
        // other than LoadLibraryA maps may call it while the linker's own lock is held.
        uintptr_t base = *lpModuleName ? find_mapped(lpModuleName) : 0;
        if (base == 0) return fail(ERROR_MOD_NOT_FOUND);
        return reinterpret_cast<HMODULE>(base);
    });
}

// A path under the root is given as its Windows path. Too small a buffer gets the truncated,
// terminated path, the return value nSize and ERROR_INSUFFICIENT_BUFFER, as on Windows.
QORWIN_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    return guarded<DWORD>(0, [&]() -> DWORD {
        const uintptr_t base = hModule ? reinterpret_cast<uintptr_t>(hModule) : exe_base();
        std::string path;
        {
            std::lock_guard lock(state().lock);
            if (auto it = state().modules.find(base); it != state().modules.end()) path = it->second.host_path;
        }
        if (path.empty() && base == exe_base()) path = exe_path();
        if (path.empty()) {
            Dl_info di;
            link_map* lm = nullptr;
            if (base != 0 &&
                ::dladdr1(reinterpret_cast<void*>(base), &di, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) != 0 &&
                reinterpret_cast<uintptr_t>(di.dli_fbase) == base && lm && lm->l_name)
                path = absolute(lm->l_name);
        }
        if (path.empty()) {
            ::SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        if (auto wp = qor::base::host_to_windows(path)) path = *wp;
        if (!lpFilename || nSize == 0) {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        if (path.size() < nSize) {
            std::memcpy(lpFilename, path.data(), path.size());
            lpFilename[path.size()] = '\0';
            return static_cast<DWORD>(path.size());
        }
        std::memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    });
}

// NULL restores the default search order; "" also leaves it (the current directory is never
// searched here); a folder is searched right after the executable's.
QORWIN_API BOOL WINAPI SetDllDirectoryA(LPCSTR lpPathName) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::lock_guard lock(state().lock);
        if (!lpPathName)
            state().dll_directory.reset();
        else
            state().dll_directory = std::string(lpPathName);
        return TRUE;
    });
}
