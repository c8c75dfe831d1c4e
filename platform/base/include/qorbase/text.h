// ASCII text helpers. Windows names (registry keys, services, device IDs) compare without case in
// ASCII only; the locale never takes part.
#pragma once

#include <string>
#include <string_view>

namespace qor::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The lower-case form, the key under which names are stored and looked up.
std::string fold(std::string_view s);
std::string to_upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// Without leading and trailing blanks (space, tab, CR, LF).
std::string_view trim(std::string_view s);

// 0-15 for a hex digit of either case, -1 for anything else.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two lower-case hex digits per byte.
std::string to_hex(const void* data, size_t size);

}  // namespace qor::base
