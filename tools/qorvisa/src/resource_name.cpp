#include "resource_name.h"

#include <cctype>
#include <cstdio>

namespace qor::visa {
namespace {

std::string upper(const std::string& text) {
    std::string u = text;
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Reads a decimal number at pos (at most 5 digits, so nothing overflows).
bool number(const std::string& s, size_t& pos, uint32_t& value) {
    const size_t start = pos;
    value = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && pos - start < 5)
        value = value * 10 + uint32_t(s[pos++] - '0');
    // Fails when a sixth digit follows, so "123456" is refused as a whole instead of being read as
    // 12345 with a stray 6.
    return pos > start && !(pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])));
}

// Moves pos only on a match, so a caller can try one form and then another from the same place.
bool literal(const std::string& s, size_t& pos, const char* text) {
    const std::string t = text;
    if (s.compare(pos, t.size(), t) != 0) return false;
    pos += t.size();
    return true;
}

}  // namespace

std::optional<PxiAddress> parse_pxi_instr(const std::string& name) {
    const std::string s = upper(name);
    size_t pos = 0;
    PxiAddress a;
    if (!literal(s, pos, "PXI")) return std::nullopt;
    // The board number is optional: "PXI::5" keeps board 0, while digits that are present must
    // form a valid number.
    if (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && !number(s, pos, a.board))
        return std::nullopt;
    if (!literal(s, pos, "::")) return std::nullopt;
    uint32_t first = 0;
    if (!number(s, pos, first)) return std::nullopt;
    if (literal(s, pos, "-")) {
        a.bus = first;
        if (!number(s, pos, a.device)) return std::nullopt;
        if (literal(s, pos, ".") && !number(s, pos, a.function)) return std::nullopt;
    } else {
        a.device = first;
        // The "::" may begin a function number or "::INSTR". For "PXI0::5::INSTR" number fails at
        // the I, so pos goes back and the suffix check below sees "::INSTR" whole.
        const size_t before = pos;
        if (literal(s, pos, "::") && !number(s, pos, a.function)) pos = before;
    }
    if (pos != s.size() && !(literal(s, pos, "::INSTR") && pos == s.size())) return std::nullopt;
    // Eight bits of bus, five of device and three of function, as PCI addresses have.
    if (a.bus > 255 || a.device > 31 || a.function > 7) return std::nullopt;
    return a;
}

bool names_another_resource(const std::string& name) {
    const std::string s = upper(name);
    static const char* const others[] = {"GPIB", "VXI", "ASRL", "TCPIP", "USB", "FIREWIRE", "VICP"};
    for (const char* o : others)
        if (s.rfind(o, 0) == 0) return true;
    // From here the name is PXI, and only its class decides. "::CHASSIS" counts anywhere in the
    // name, the other classes only at its end.
    if (s.rfind("PXI", 0) != 0) return false;
    if (s.find("::CHASSIS") != std::string::npos) return true;
    for (const std::string cls : {"::MEMACC", "::BACKPLANE", "::SERVANT"})
        if (s.size() >= cls.size() && s.compare(s.size() - cls.size(), cls.size(), cls) == 0) return true;
    return false;
}

std::string canonical_name(const PxiAddress& a) {
    // Four 10-digit numbers and the fixed text take 54 characters, so even unchecked field values
    // fit.
    char text[64];
    std::snprintf(text, sizeof text, "PXI%u::%u-%u.%u::INSTR", a.board, a.bus, a.device, a.function);
    return text;
}

ResourceExpression::ResourceExpression(const std::string& expression) {
    std::string pattern;
    bool in_list = false;
    for (size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        if (c == '\\') {
            // The next character as itself; a letter or digit needs no quoting in the pattern.
            if (++i == expression.size()) return;
            if (!std::isalnum(static_cast<unsigned char>(expression[i]))) pattern += '\\';
            pattern += expression[i];
        } else if (in_list) {
            if (c == ']') in_list = false;
            pattern += c;
        } else if (c == '[') {
            in_list = true;
            pattern += c;
        } else if (c == '?') {
            pattern += '.';
        } else if (c == '*' || c == '+' || c == '(' || c == ')' || c == '|') {
            pattern += c;
        } else if (c == '{' || c == '}') {
            return;  // attribute filters are not offered
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            pattern += c;
        } else {
            pattern += '\\';
            pattern += c;
        }
    }
    if (in_list) return;
    try {
        re_.emplace(pattern, std::regex::ECMAScript | std::regex::icase);
    } catch (const std::regex_error&) {
    }
}

}  // namespace qor::visa
