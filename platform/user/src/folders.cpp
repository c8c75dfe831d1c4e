/*
 * Reports the Windows and system folders to callers and turns file names into host paths. The
 * exported calls each choose a folder constant and hand it to copy_path_out, which applies the
 * Win32 buffer-size convention. Paths take another route: host_path_of redirects a Windows path
 * for a WOW64 process first and only then maps it to the host, so the mapping sees the folder
 * really meant.
 */
#include "folders.h"

#include <shlobj.h>
#include <strings.h>

#include <cstring>

#include "module_common.h"
#include "qorbase/root.h"

namespace qor::win {

UINT copy_path_out(std::string_view text, LPSTR buffer, UINT size) {
    // A null or short buffer is left untouched and the result counts the terminator; success
    // leaves it out. For "C:\Windows" (10 characters), size 10 returns 11, while size 11 copies
    // and returns 10.
    if (!buffer || size <= text.size()) return static_cast<UINT>(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<UINT>(text.size());
}

std::string_view own_system_dir() { return qor::base::process_is_wow64() ? kSysWow64Dir : kSystem32Dir; }

std::string redirect_for_wow64(std::string_view wp) {
    std::string out(wp);
    if (!qor::base::process_is_wow64()) return out;
    // Only the copy is normalised for matching; the early returns below give back wp with its own
    // slashes.
    for (auto& c : out)
        if (c == '/') c = '\\';
    const std::string_view sys = kSystem32Dir;
    if (out.size() < sys.size() || !iequals(std::string_view(out).substr(0, sys.size()), sys)) return std::string(wp);
    std::string_view rest = std::string_view(out).substr(sys.size());
    if (!rest.empty() && rest.front() != '\\') return std::string(wp);  // "System32x\..."
    std::string_view sub = rest.empty() ? rest : rest.substr(1);
    std::string_view first = sub.substr(0, sub.find('\\'));
    // The whole first component is compared, so "drivers" and "drivers\etc" are exempt but
    // "drivers2" is not.
    if (iequals(first, "drivers")) return std::string(wp);
    // rest keeps its leading backslash: "c:/windows/system32/a.dll" becomes
    // "C:\Windows\SysWOW64\a.dll".
    return std::string(kSysWow64Dir) + std::string(rest);
}

std::optional<std::string> host_path_of(std::string_view name) {
    if (qor::base::is_windows_path(name)) return qor::base::windows_to_host(redirect_for_wow64(name));
    return std::string(name);
}

}  // namespace qor::win

using qor::win::copy_path_out;
using qor::win::guarded;

QORWIN_API UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return guarded<UINT>(0, [&] { return copy_path_out(qor::win::kWindowsDir, lpBuffer, uSize); });
}

// As on Windows, a WOW64 process is told System32 too; its loads from there are redirected.
QORWIN_API UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return guarded<UINT>(0, [&] { return copy_path_out(qor::win::kSystem32Dir, lpBuffer, uSize); });
}

QORWIN_API UINT WINAPI GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize) {
    return guarded<UINT>(0, [&]() -> UINT {
        if (qor::base::emulated_windows_bits() != 64) {
            ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
            return 0;
        }
        return copy_path_out(qor::win::kSysWow64Dir, lpBuffer, uSize);
    });
}

QORWIN_API HRESULT WINAPI SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD dwFlags, LPSTR pszPath) {
    return guarded<HRESULT>(E_FAIL, [&]() -> HRESULT {
        if (!pszPath || dwFlags > SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
        std::string_view folder;
        // Flag bits are masked off so that a folder id combined with them still matches a case.
        switch (csidl & ~CSIDL_FLAG_MASK) {
        case CSIDL_WINDOWS: folder = qor::win::kWindowsDir; break;
        // The shell gives a WOW64 process its own system folder here (unlike GetSystemDirectoryA).
        case CSIDL_SYSTEM: folder = qor::win::own_system_dir(); break;
        case CSIDL_SYSTEMX86:
            folder = qor::base::emulated_windows_bits() == 64 ? qor::win::kSysWow64Dir : qor::win::kSystem32Dir;
            break;
        default: return E_INVALIDARG;
        }
        // The API passes no buffer size, so the caller must provide MAX_PATH characters.
        copy_path_out(folder, pszPath, MAX_PATH);
        return S_OK;
    });
}
