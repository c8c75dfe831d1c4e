/*
 * Byte-wise text helpers for case mapping, comparison, trimming and hex output. The case functions
 * go through ascii_lower and ascii_upper one byte at a time, so the length never changes.
 */
#include "qorbase/text.h"

namespace qor::base {

std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string to_hex(const void* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Unsigned bytes keep the shifted index between 0 and 15; 0xa5 gives 10 and 5, written "a5".
    auto p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

}  // namespace qor::base
