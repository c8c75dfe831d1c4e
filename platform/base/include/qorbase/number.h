// Numbers and PCI addresses typed by people or read from files, taken as whole tokens: no sign
// where none belongs, no blank, nothing after. "09:00.0x" or "5x" is refused, never read in part.
// Header only (plain C++), so the tools' Windows builds share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::base {

enum class NumberForm {
    decimal,         // "28"
    hex,             // "1c" or "0x1c"
    decimal_or_hex,  // "28" or "0x1c"
};

namespace number_detail {
constexpr int digit(char c, unsigned base) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    return d >= 0 && unsigned(d) < base ? d : -1;
}
}  // namespace number_detail

// An unsigned number no larger than max; nullopt for anything else.
constexpr std::optional<uint64_t> parse_unsigned(std::string_view text, NumberForm form, uint64_t max) {
    unsigned base = form == NumberForm::hex ? 16 : 10;
    if (form != NumberForm::decimal && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        const int d = number_detail::digit(c, base);
        if (d < 0 || uint64_t(d) > max || v > (max - uint64_t(d)) / base) return std::nullopt;
        v = v * base + uint64_t(d);
    }
    return v;
}

// A decimal number with an optional '-', within [min, max].
constexpr std::optional<int64_t> parse_signed(std::string_view text, int64_t min, int64_t max) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (negative ? min >= 0 : max < 0) return std::nullopt;
    // The magnitude's bound: |min| (which may be 2^63) or max.
    const uint64_t limit = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
    auto v = parse_unsigned(text, NumberForm::decimal, limit);
    if (!v) return std::nullopt;
    const int64_t s = negative ? int64_t(~*v + 1) : int64_t(*v);
    if (s < min || s > max) return std::nullopt;
    return s;
}

struct PciLocation {
    uint8_t bus, device, function;
};

// "BB:DD.F" in hex as lspci prints it: bus 0-ff, device 0-1f, function 0-7, one or two digits
// each (one for the function).
constexpr std::optional<PciLocation> parse_bdf(std::string_view text) {
    const size_t colon = text.find(':'), dot = text.find('.');
    if (colon == text.npos || dot == text.npos || dot < colon) return std::nullopt;
    const std::string_view b = text.substr(0, colon), d = text.substr(colon + 1, dot - colon - 1),
                           f = text.substr(dot + 1);
    // At most two characters a field, so no "0x" prefix can be taken.
    if (b.size() > 2 || d.size() > 2 || f.size() != 1) return std::nullopt;
    auto bus = parse_unsigned(b, NumberForm::hex, 0xFF);
    auto dev = parse_unsigned(d, NumberForm::hex, 0x1F);
    auto fn = parse_unsigned(f, NumberForm::hex, 7);
    if (!bus || !dev || !fn) return std::nullopt;
    return PciLocation{uint8_t(*bus), uint8_t(*dev), uint8_t(*fn)};
}

}  // namespace qor::base
