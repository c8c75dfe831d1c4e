#include "qorkrnl/eventlog_record.h"

#include <cstdio>
#include <cstdlib>

#include "qorbase/text.h"

namespace qor::kernel::eventlog {
namespace {

// Appends s with tabs, line ends, backslashes and other control bytes escaped.
void append_escaped(std::string& out, const std::string& s) {
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
}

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

bool parse_u(const std::string& s, int base, uint64_t max, uint64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, base);
    if (*end || x > max || s[0] == '-') return false;
    v = x;
    return true;
}

}  // namespace

std::string format_record(const Record& r) {
    std::string line;
    line.reserve(128 + r.source.size() + r.dump.size() * 2);
    char head[200];
    std::snprintf(head, sizeof(head), "%lld\t", static_cast<long long>(r.time_100ns));
    line += head;
    append_escaped(line, r.source);
    std::snprintf(head, sizeof(head), "\t0x%08x\t%u\t%u\t0x%08x\t%u\t%u\t0x%08x\t", r.event_id, unsigned(r.category),
                  r.unique_value, r.final_status, unsigned(r.major_function), r.sequence, r.ioctl);
    line += head;
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : r.dump) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    std::snprintf(head, sizeof(head), "\t%zu", r.strings.size());
    line += head;
    for (const auto& s : r.strings) {
        line += '\t';
        append_escaped(line, s);
    }
    return line;
}

bool parse_record(const std::string& line, Record& out) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (f.size() < 11) return false;
    Record r;
    uint64_t v;
    char* end = nullptr;
    r.time_100ns = std::strtoll(f[0].c_str(), &end, 10);
    if (f[0].empty() || *end) return false;
    if (!unescape(f[1], r.source)) return false;
    if (!parse_u(f[2], 16, UINT32_MAX, v)) return false;
    r.event_id = uint32_t(v);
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
