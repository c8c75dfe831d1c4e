/*
 * Turns an event record into one line of tab-separated text and back. append_record writes the
 * time, the source, seven numbers, the dump in hex, a string count and the strings; parse_record
 * reads them by position, so the two must change together. Text is escaped on writing, which
 * leaves no raw tab or line end inside a field, and so the parser can split on tabs first and
 * unescape afterwards. The functions share no mutable state.
 */
#include "qorkrnl/eventlog_record.h"

#include <cstdlib>

#include "qorbase/text.h"

namespace qor::kernel::eventlog {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends s with tabs, line ends, backslashes and other control bytes escaped; the runs between
// them in one piece each.
void append_escaped(std::string& out, const std::string& s) {
    // Start of the bytes not yet copied. For "ab", tab, "c" the run "ab" is appended at i = 2,
    // then the escape, and run becomes 3; the final append adds "c".
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so bytes from 0x80 up are not taken for control bytes and UTF-8 text passes
        // unchanged.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != 0x7f && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            // Not zero-terminated, hence the explicit size. Byte 0x1b becomes \x1b: high nibble 1,
            // low nibble 11, which is 'b'.
            const char escape[] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15]};
            out.append(escape, sizeof(escape));
        }
    }
    out.append(s, run, s.size() - run);
}

void append_decimal(std::string& out, uint64_t v) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. They are filled in
    // from the end, and do-while makes zero come out as "0".
    char buf[20];
    size_t at = sizeof(buf);
    do {
        buf[--at] = char('0' + v % 10);
        v /= 10;
    } while (v);
    out.append(buf + at, sizeof(buf) - at);
}

// "0x" and eight lower-case digits.
void append_hex32(std::string& out, uint32_t v) {
    char buf[10] = {'0', 'x'};
    for (int i = 0; i < 8; ++i) buf[2 + i] = kHexDigits[(v >> (28 - 4 * i)) & 15];
    out.append(buf, sizeof(buf));
}

// Inverse of append_escaped. A lone backslash at the end or an unknown escape fails, and out then
// holds only the part decoded so far.
bool unescape(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'x': {
            // i stands on the 'x', so both digits at i + 1 and i + 2 must exist: "\x1" has size 3
            // and i = 1, and is refused.
            if (i + 2 >= s.size()) return false;
            int hi = qor::base::hex_digit(s[i + 1]), lo = qor::base::hex_digit(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += char(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// The whole field must be a number no greater than max; v is left alone on failure. Overflow makes
// strtoull return the largest value, which exceeds the limits used here. A leading minus is
// refused because strtoull would accept and wrap it. Base 16 accepts the "0x" prefix.
bool parse_u(const std::string& s, int base, uint64_t max, uint64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, base);
    if (*end || x > max || s[0] == '-') return false;
    v = x;
    return true;
}

}  // namespace

// Appends to what line already holds and adds no line end.
void append_record(std::string& line, const Record& r) {
    if (r.time_100ns < 0) line += '-';
    // Negating as unsigned gives the right magnitude even for the lowest int64_t, whose positive
    // value does not fit the signed type.
    append_decimal(line, r.time_100ns < 0 ? 0 - uint64_t(r.time_100ns) : uint64_t(r.time_100ns));
    line += '\t';
    append_escaped(line, r.source);
    line += '\t';
    // The numeric fields in their order, each followed by its tab.
    const struct {
        bool hex;
        uint32_t value;
    } fields[] = {{true, r.event_id},        {false, r.category}, {false, r.unique_value}, {true, r.final_status},
                  {false, r.major_function}, {false, r.sequence}, {true, r.ioctl}};
    for (const auto& f : fields) {
        if (f.hex)
            append_hex32(line, f.value);
        else
            append_decimal(line, f.value);
        line += '\t';
    }
    // Grown once and filled by index: bytes 0x0f, 0xa0 become "0fa0". An empty dump leaves an
    // empty field between two tabs.
    size_t dump_at = line.size();
    line.resize(dump_at + r.dump.size() * 2);
    for (size_t i = 0; i < r.dump.size(); ++i) {
        line[dump_at + 2 * i] = kHexDigits[r.dump[i] >> 4];
        line[dump_at + 2 * i + 1] = kHexDigits[r.dump[i] & 15];
    }
    line += '\t';
    append_decimal(line, r.strings.size());
    for (const auto& s : r.strings) {
        line += '\t';
        append_escaped(line, s);
    }
}

std::string format_record(const Record& r) {
    std::string line;
    // An estimate that leaves out the strings; the line grows if they need more.
    line.reserve(128 + r.source.size() + r.dump.size() * 2);
    append_record(line, r);
    return line;
}

// Builds a local record and moves it to out only at the end, so a malformed line leaves out
// unchanged.
bool parse_record(const std::string& line, Record& out) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    // Time, source, seven numbers, dump and count make 11 fields, the size of a record without
    // strings.
    if (f.size() < 11) return false;
    Record r;
    uint64_t v;
    char* end = nullptr;
    r.time_100ns = std::strtoll(f[0].c_str(), &end, 10);
    if (f[0].empty() || *end) return false;
    if (!unescape(f[1], r.source)) return false;
    if (!parse_u(f[2], 16, UINT32_MAX, v)) return false;
    r.event_id = uint32_t(v);
    // Each limit matches the width of its member, so the casts lose nothing.
    if (!parse_u(f[3], 10, UINT16_MAX, v)) return false;
    r.category = uint16_t(v);
    if (!parse_u(f[4], 10, UINT32_MAX, v)) return false;
    r.unique_value = uint32_t(v);
    if (!parse_u(f[5], 16, UINT32_MAX, v)) return false;
    r.final_status = uint32_t(v);
    if (!parse_u(f[6], 10, UINT8_MAX, v)) return false;
    r.major_function = uint8_t(v);
    if (!parse_u(f[7], 10, UINT32_MAX, v)) return false;
    r.sequence = uint32_t(v);
    if (!parse_u(f[8], 16, UINT32_MAX, v)) return false;
    r.ioctl = uint32_t(v);
    if (f[9].size() % 2) return false;
    for (size_t i = 0; i < f[9].size(); i += 2) {
        int hi = qor::base::hex_digit(f[9][i]), lo = qor::base::hex_digit(f[9][i + 1]);
        if (hi < 0 || lo < 0) return false;
        r.dump.push_back(uint8_t(hi * 16 + lo));
    }
    // The count must match the fields exactly: with 2 strings the line has 13. parse_u runs first,
    // so v is set before it is compared.
    if (!parse_u(f[10], 10, 1024, v) || f.size() != 11 + v) return false;
    for (size_t i = 0; i < v; ++i) {
        std::string s;
        if (!unescape(f[11 + i], s)) return false;
        r.strings.push_back(std::move(s));
    }
    out = std::move(r);
    return true;
}

std::string log_path(const std::string& root) { return root + "/system/eventlog/System.log"; }

}  // namespace qor::kernel::eventlog
