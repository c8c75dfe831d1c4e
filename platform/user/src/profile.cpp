// kernel32's initialization-file readers. The file is read on every call; these are not hot paths.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qorbase/ini.h"
#include "qorbase/root.h"
#include "qorbase/text.h"

namespace {

using qor::base::trim;
using qor::base::ini::Section;

// A file name without a full path lives in the Windows directory.
std::optional<std::string> host_path(std::string_view file) {
    std::string windows;
    if (qor::base::is_windows_path(file)) {
        windows = file;
    } else if (!file.empty() && (file.front() == '\\' || file.front() == '/')) {
        // The nullopt makes load() report no file, so a share name ends in the caller's default or
        // an empty list.
        if (file.size() > 1 && (file[1] == '\\' || file[1] == '/')) return std::nullopt;  // no network shares
        windows = "C:" + std::string(file);
    } else {
        // "app.ini" becomes "C:\Windows\app.ini"; a relative name with folders in it is placed
        // under that directory too.
        windows = "C:\\Windows\\" + std::string(file);
    }
    return qor::base::windows_to_host(windows);
}

// A null or empty name, a path with no host mapping and a file that cannot be opened all give
// nullopt, which get_string() treats as a file without sections.
std::optional<std::vector<Section>> load(LPCSTR file) {
    if (!file || !*file) return std::nullopt;
    auto path = host_path(file);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    return qor::base::ini::parse(in);
}

// Needs size >= 1, since size - 1 would wrap at zero; get_string() checks this first. A long value
// is cut: "hello" with size 4 stores "hel" and returns 3.
DWORD copy_string(std::string_view s, LPSTR out, DWORD size) {
    DWORD n = DWORD(std::min<size_t>(s.size(), size - 1));
    std::memcpy(out, s.data(), n);
    out[n] = 0;
    return n;
}

// Names as a list of terminated strings ended by an empty one; a list that does not fit is cut
// and still ends with two terminators, and the result is then size - 2.
DWORD copy_list(const std::vector<std::string>& names, LPSTR out, DWORD size) {
    std::string all;
    for (const auto& n : names) {
        all += n;
        all.push_back(0);
    }
    // The extra byte is the empty string that ends the list: "a" and "bc" take 5 bytes, need size
    // 6 and return 5. With size 5 the caller gets "a", "b" and a result of 3.
    if (all.size() + 1 <= size) {
        std::memcpy(out, all.data(), all.size());
        out[all.size()] = 0;
        if (names.empty() && size >= 2) out[1] = 0;
        return DWORD(all.size());
    }
    if (size < 2) {
        out[0] = 0;
        return 0;
    }
    std::memcpy(out, all.data(), size - 2);
    out[size - 2] = 0;
    out[size - 1] = 0;
    return size - 2;
}

DWORD get_string(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD size, LPCSTR file) {
    if (!out || size == 0) return 0;
    auto sections = load(file);
    // An empty list that outlives the call lets all bind to either vector without a copy.
    static const std::vector<Section> none;
    const auto& all = sections ? *sections : none;
    if (!app) {
        std::vector<std::string> names;
        for (const auto& s : all) names.push_back(s.name);
        return copy_list(names, out, size);
    }
    const Section* section = qor::base::ini::find_section(all, app);
    if (!key) {
        std::vector<std::string> names;
        if (section)
            for (const auto& e : section->entries) names.push_back(e.key);
        return copy_list(names, out, size);
    }
    if (section)
        if (auto* e = qor::base::ini::find_entry(*section, trim(key))) return copy_string(e->value, out, size);
    // The default loses its trailing blanks but keeps leading ones.
    std::string_view fallback = def ? def : "";
    while (!fallback.empty() && (fallback.back() == ' ' || fallback.back() == '\t')) fallback.remove_suffix(1);
    return copy_string(fallback, out, size);
}

}  // namespace

QORWIN_API DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                                 LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    try {
        // The temporary string lives until get_string() returns, so its c_str() stays valid for
        // the whole call. The key is trimmed later, in get_string().
        return get_string(lpAppName ? std::string(trim(lpAppName)).c_str() : nullptr, lpKeyName, lpDefault,
                          lpReturnedString, nSize, lpFileName);
    } catch (...) {
        if (lpReturnedString && nSize) lpReturnedString[0] = 0;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

QORWIN_API UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
    if (!lpAppName || !lpKeyName) return UINT(nDefault);
    char buf[64];
    const char kMissing[] = "\x01";  // cannot appear in a trimmed value
    GetPrivateProfileStringA(lpAppName, lpKeyName, kMissing, buf, sizeof buf, lpFileName);
    if (std::strcmp(buf, kMissing) == 0) return UINT(nDefault);
    char* end = nullptr;
    bool hex = (buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X'));
    // "0x1F" gives 31 and "12abc" gives 12. A value that is present but has no leading number
    // gives 0, not nDefault; "-5" wraps to 4294967291.
    long value = std::strtol(hex ? buf + 2 : buf, &end, hex ? 16 : 10);
    return UINT(value);
}
