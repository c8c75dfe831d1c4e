#include "reg_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qorbase/number.h"
#include "qorbase/text.h"

namespace qor::regtool {
namespace {

struct TypeName {
    DWORD type;
    std::string_view name;
};
constexpr TypeName kTypes[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

bool parse_number(std::string_view text, uint64_t max, uint64_t& out) {
    auto v = qor::base::parse_unsigned(text, qor::base::NumberForm::decimal_or_hex, max);
    if (v) out = *v;
    return v.has_value();
}

}  // namespace

std::optional<DWORD> type_from_name(std::string_view name) {
    for (const auto& t : kTypes)
        if (qor::base::iequals(t.name, name)) return t.type;
    return std::nullopt;
}

std::string type_name(DWORD type) {
    for (const auto& t : kTypes)
        if (t.type == type) return std::string(t.name);
    char buf[24];
    std::snprintf(buf, sizeof buf, "REG_0x%x", type);
    return buf;
}

// On failure `error` is set and `out` may hold the bytes decoded so far: "0azz" leaves 0x0a. Use
// `out` only after a true result.
bool encode_data(DWORD type, std::string_view text, std::vector<BYTE>& out, std::string& error) {
    out.clear();
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        out.assign(text.begin(), text.end());
        out.push_back(0);
        return true;
    case REG_MULTI_SZ:
        // The separator is two typed characters, a backslash and a 0, hence the step of 2. "a\0bc"
        // becomes a 0 b c 0, and the zero after the loop closes the list. Empty text gives just
        // that one zero.
        while (!text.empty()) {
            size_t sep = text.find("\\0");
            std::string_view part = text.substr(0, sep);
            out.insert(out.end(), part.begin(), part.end());
            out.push_back(0);
            text = sep == text.npos ? std::string_view() : text.substr(sep + 2);
        }
        out.push_back(0);
        return true;
    case REG_DWORD:
    case REG_QWORD: {
        uint64_t v = 0;
        bool dword = type == REG_DWORD;
        if (!parse_number(text, dword ? 0xFFFFFFFFull : ~0ull, v)) {
            error = std::string("not a ") + (dword ? "32" : "64") + "-bit number: \"" + std::string(text) + "\"";
            return false;
        }
        // The bytes are copied in the machine's own order, so on a little-endian machine 0x10 is
        // stored as 10 00 00 00.
        out.resize(dword ? 4 : 8);
        if (dword) {
            DWORD d = DWORD(v);
            std::memcpy(out.data(), &d, 4);
        } else {
            std::memcpy(out.data(), &v, 8);
        }
        return true;
    }
    default: {
        std::string digits;
        for (char c : text)
            if (c != ',' && c != ' ') digits.push_back(c);
        // Separators are already gone, so "0aFF,10" counts as six digits and three bytes. An even
        // count also keeps `digits[i + 1]` in range below.
        if (digits.size() % 2) {
            error = "hex data needs two digits per byte";
            return false;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            int hi = qor::base::hex_digit(digits[i]), lo = qor::base::hex_digit(digits[i + 1]);
            if (hi < 0 || lo < 0) {
                error = "not hex data: \"" + std::string(text) + "\"";
                return false;
            }
            out.push_back(BYTE(hi * 16 + lo));
        }
        return true;
    }
    }
}

std::string describe_data(const qor::win::reg::Value& v) {
    const auto& d = v.data;
    char buf[32];
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
        std::string s(d.begin(), d.end());
        // Cuts at the first zero. Data without a terminator works too, since c_str() supplies one.
        s.resize(std::strlen(s.c_str()));
        return s;
    }
    if (v.type == REG_MULTI_SZ) {
        std::string out;
        size_t i = 0;
        // An empty part or the end of the data stops the list, so a missing final zero does no
        // harm: a 0 b 0 0 reads as "a\0b".
        while (i < d.size() && d[i] != 0) {
            if (!out.empty()) out += "\\0";
            while (i < d.size() && d[i] != 0) out.push_back(char(d[i++]));
            ++i;
        }
        return out;
    }
    // The size must match as well as the type. A REG_DWORD holding only 0F 27 falls through to the
    // hex form "0F27".
    if (v.type == REG_DWORD && d.size() == 4) {
        DWORD x;
        std::memcpy(&x, d.data(), 4);
        std::snprintf(buf, sizeof buf, "0x%x", x);
        return buf;
    }
    if (v.type == REG_QWORD && d.size() == 8) {
        uint64_t x;
        std::memcpy(&x, d.data(), 8);
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(x));
        return buf;
    }
    std::string out;
    for (BYTE b : d) {
        // Two digits per byte keep leading zeros, so encode_data can read the result back for the
        // types it takes as hex.
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

std::string status_text(DWORD status) {
    switch (status) {
    case ERROR_SUCCESS: return "done";
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied (a root key, or a key with subkeys)";
    case ERROR_BAD_PATHNAME: return "bad key path (empty name between backslashes)";
    case ERROR_INVALID_PARAMETER: return "a key name is over 255 or a value name over 16383 characters";
    case ERROR_REGISTRY_CORRUPT: return "the registry file does not parse; fix or remove registry.reg";
    case ERROR_REGISTRY_IO_FAILED: return "cannot read or write the registry file of the root";
    case ERROR_OUTOFMEMORY: return "out of memory";
    default: return "error " + std::to_string(status);
    }
}

}  // namespace qor::regtool
