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

#include "qorbase/root.h"

namespace {

struct Entry {
    std::string key, value;
};
struct Section {
    std::string name;
    std::vector<Entry> entries;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::vector<Section> parse(std::istream& in) {
    std::vector<Section> sections;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            sections.push_back({std::string(trim(line.substr(1, close == line.npos ? line.npos : close - 1))), {}});
            continue;
        }
        if (sections.empty()) continue;  // lines before the first section belong to none
        size_t eq = line.find('=');
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = eq == line.npos ? std::string_view() : trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!key.empty()) sections.back().entries.push_back({std::string(key), std::string(value)});
    }
    return sections;
}

// A file name without a full path lives in the Windows directory.
std::optional<std::string> host_path(std::string_view file) {
    std::string windows;
    if (qor::base::is_windows_path(file)) {
        windows = file;
    } else if (!file.empty() && (file.front() == '\\' || file.front() == '/')) {
        if (file.size() > 1 && (file[1] == '\\' || file[1] == '/')) return std::nullopt;  // no network shares
        windows = "C:" + std::string(file);
    } else {
        windows = "C:\\Windows\\" + std::string(file);
    }
    return qor::base::windows_to_host(windows);
}

std::optional<std::vector<Section>> load(LPCSTR file) {
    if (!file || !*file) return std::nullopt;
    auto path = host_path(file);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    return parse(in);
}

const Section* find_section(const std::vector<Section>& sections, std::string_view name) {
    for (const auto& s : sections)
        if (same(s.name, name)) return &s;
    return nullptr;
}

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
    static const std::vector<Section> none;
    const auto& all = sections ? *sections : none;
    if (!app) {
        std::vector<std::string> names;
        for (const auto& s : all) names.push_back(s.name);
        return copy_list(names, out, size);
    }
    const Section* section = find_section(all, app);
    if (!key) {
        std::vector<std::string> names;
        if (section)
            for (const auto& e : section->entries) names.push_back(e.key);
        return copy_list(names, out, size);
    }
    if (section)
        for (const auto& e : section->entries)
            if (same(e.key, trim(key))) return copy_string(e.value, out, size);
    std::string_view fallback = def ? def : "";
    while (!fallback.empty() && (fallback.back() == ' ' || fallback.back() == '\t')) fallback.remove_suffix(1);
    return copy_string(fallback, out, size);
}

}  // namespace

QORWIN_API DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                                 LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    try {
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
    long value = std::strtol(hex ? buf + 2 : buf, &end, hex ? 16 : 10);
    return UINT(value);
}
