#include "ansi_text.h"

#include <cstdint>

namespace qor::trigclient {
namespace {

// Windows-1252 bytes 0x80 to 0x9F; the rest of the page equals Latin-1.
constexpr char32_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t to_unicode(unsigned char byte) { return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : byte; }

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

char to_ansi(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return char(c);
    for (unsigned i = 0; i < 32; ++i)
        if (kHigh[i] == c) return char(0x80 + i);
    return '?';
}

// The next code point of `in` from `at`, moving `at` past it; nullopt-like 0xFFFFFFFF when the
// sequence is malformed (then one byte is skipped).
char32_t next_code_point(std::string_view in, std::size_t& at) {
    constexpr char32_t kBad = 0xFFFFFFFF;
    const unsigned char lead = static_cast<unsigned char>(in[at++]);
    if (lead < 0x80) return lead;
    int extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
    if (extra < 0 || lead > 0xF4) return kBad;
    char32_t c = lead & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        if (at >= in.size() || (static_cast<unsigned char>(in[at]) & 0xC0) != 0x80) return kBad;
        c = (c << 6) | (static_cast<unsigned char>(in[at++]) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are malformed.
    static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return kBad;
    return c;
}

}  // namespace

std::string ansi_to_utf8(std::string_view ansi) {
    std::string out;
    out.reserve(ansi.size() * 2);
    for (char b : ansi) append_utf8(out, to_unicode(static_cast<unsigned char>(b)));
    return out;
}

std::string utf8_to_ansi(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) out += to_ansi(next_code_point(utf8, at));
    return out;
}

}  // namespace qor::trigclient
