// The .reg text form. String data lives in the tree as 8-bit text; hex(1), hex(2) and hex(7) carry
// it as UTF-16LE in the file, as a regedit export does. Characters map one to one (Latin-1), so
// every byte survives a round trip.
#include <cstdio>
#include <cstring>

#include "registry_store.h"

namespace qor::win::reg {
namespace {

// parse_reg() accepts either header and treats what follows the same way; format_reg() writes this
// one.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

using qor::base::hex_digit;
using qor::base::trim;

// 1 to 8 hex digits, as dword: data and hex(N) types are written.
bool parse_hex_word(std::string_view digits, DWORD& out, const char* bad_length, const char* bad_digit,
                    std::string& why) {
    // Eight hex digits are exactly 32 bits, so the limit also keeps the sum below from
    // overflowing. The messages come from the caller, as the same digits serve for data and for
    // type numbers.
    if (digits.empty() || digits.size() > 8) {
        why = bad_length;
        return false;
    }
    out = 0;
    for (char c : digits) {
        int d = hex_digit(c);
        if (d < 0) {
            why = bad_digit;
            return false;
        }
        out = out * 16 + DWORD(d);
    }
    return true;
}

// The types whose bytes are widened to UTF-16LE in the file and narrowed again on reading; other
// types keep their bytes in hex form.
bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A UTF-16LE text (with a byte order mark) becomes 8-bit; other text is taken as it is.
std::string to_8bit(std::string_view text) {
    if (text.size() >= 2 && BYTE(text[0]) == 0xFF && BYTE(text[1]) == 0xFE) {
        std::string out;
        out.reserve(text.size() / 2);
        // Starts after the byte order mark and ignores an odd last byte. A unit of 0x100 or more
        // has no 8-bit form and becomes '?', so the euro sign (0x20AC) is lost.
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
            unsigned unit = BYTE(text[i]) | (unsigned(BYTE(text[i + 1])) << 8);
            out.push_back(unit < 0x100 ? char(unit) : '?');
        }
        return out;
    }
    // A UTF-8 mark is dropped, since it would make the header comparison fail; the bytes after it
    // are not converted.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
    return std::string(text);
}

// Reads a quoted name or string at s (which starts at the opening quote); advances s past it.
bool read_quoted(std::string_view& s, std::string& out, std::string& why) {
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            // s moves only on success. From "C:\\a"=1 the name read is C:\a, and s is left at =1.
            s.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                why = "a backslash in a quoted string must be written \\\\ (or \\\" for a quote)";
                return false;
            }
            // Takes the escaped character itself, which skips the closing-quote test above; that
            // is how a quote gets into the text.
            c = s[++i];
        }
        out.push_back(c);
    }
    why = "missing closing quote";
    return false;
}

bool parse_hex_bytes(std::string_view s, std::vector<BYTE>& out, std::string& why) {
    out.clear();
    s = trim(s);
    // No digits at all is valid and means a value with zero bytes.
    if (s.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        std::string_view item = trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
        bool last = comma == std::string_view::npos;
        // "01,02," is accepted, but a lone "," or the gap in "01,,02" is an error.
        if (item.empty() && last && !out.empty()) return true;  // a trailing comma
        if (item.empty() || item.size() > 2 || hex_digit(item[0]) < 0 || (item.size() == 2 && hex_digit(item[1]) < 0)) {
            why = "bad hex byte \"" + std::string(item) + "\"";
            return false;
        }
        out.push_back(BYTE(item.size() == 1 ? hex_digit(item[0]) : hex_digit(item[0]) * 16 + hex_digit(item[1])));
        if (last) return true;
        start = comma + 1;
    }
}

// Halves the data in place of the original, terminators included: 41 00 00 00 becomes 41 00. On an
// odd count data is left unchanged.
bool from_utf16(std::vector<BYTE>& data, std::string& why) {
    if (data.size() % 2) {
        why = "string data in hex(1), hex(2) or hex(7) must be UTF-16LE (an even number of bytes)";
        return false;
    }
    std::vector<BYTE> out;
    out.reserve(data.size() / 2);
    for (size_t i = 0; i < data.size(); i += 2) {
        unsigned unit = data[i] | (unsigned(data[i + 1]) << 8);
        out.push_back(unit < 0x100 ? BYTE(unit) : BYTE('?'));
    }
    data = std::move(out);
    return true;
}

// Parses what follows '=' of a value line.
bool parse_data(std::string_view s, Value& v, bool& is_delete, std::string& why) {
    is_delete = false;
    s = trim(s);
    if (s == "-") {
        is_delete = true;
        return true;
    }
    if (!s.empty() && s.front() == '"') {
        std::string text;
        if (!read_quoted(s, text, why)) return false;
        if (!trim(s).empty()) {
            why = "unexpected text after the closing quote";
            return false;
        }
        v.type = REG_SZ;
        v.data.assign(text.begin(), text.end());
        // The quoted form does not show the terminator, so it is added here; format_value() leaves
        // it out again.
        v.data.push_back(0);
        return true;
    }
    if (s.size() >= 6 && qor::base::iequals(s.substr(0, 6), "dword:")) {
        DWORD value = 0;
        if (!parse_hex_word(trim(s.substr(6)), value, "dword: takes 1 to 8 hex digits", "bad hex digit in dword: value",
                            why))
            return false;
        v.type = REG_DWORD;
        v.data.resize(4);
        // Stored in the host's byte order, which puts the low byte first on a little-endian
        // machine: dword:00000001 becomes 01 00 00 00.
        std::memcpy(v.data.data(), &value, 4);
        return true;
    }
    if (s.size() >= 3 && qor::base::iequals(s.substr(0, 3), "hex")) {
        std::string_view rest = s.substr(3);
        DWORD type = REG_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            size_t close = rest.find(')');
            // With no closing parenthesis the digits are empty, so parse_hex_word() fails before
            // close is used to cut the text.
            std::string_view digits = close == rest.npos ? std::string_view() : rest.substr(1, close - 1);
            if (!parse_hex_word(digits, type, "hex(N): needs a hex type number", "bad hex digit in hex(N) type", why))
                return false;
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':') {
            why = "expected ':' after hex";
            return false;
        }
        // The type is taken as written, whatever the number of bytes: hex(4) can give a REG_DWORD
        // that is not 4 bytes long.
        v.type = type;
        if (!parse_hex_bytes(rest.substr(1), v.data, why)) return false;
        return !is_string_type(type) || from_utf16(v.data, why);
    }
    why = "unknown value data (expected \"string\", dword:, hex:, hex(N): or -)";
    return false;
}

}  // namespace

// Turns the text into a list of operations without touching a tree. On failure error names the
// line, and ops still holds what was read before it, so the result must be checked before ops is
// applied.
bool parse_reg(std::string_view raw, std::vector<Op>& ops, std::string& error) {
    ops.clear();
    // The entries of lines are views into this string, so it must outlive them and stay
    // unmodified.
    std::string text = to_8bit(raw);
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            // A last line without a newline still counts; text that ends in a newline adds no
            // empty line.
            if (start < text.size()) lines.emplace_back(text.data() + start, text.size() - start);
            break;
        }
        lines.emplace_back(text.data() + start, nl - start);
        start = nl + 1;
    }
    auto fail = [&](size_t line, const std::string& why) {
        error = "line " + std::to_string(line + 1) + ": " + why;
        return false;
    };

    bool header = false;
    bool in_key = false;  // a value line needs a key that was not just deleted
    std::string key;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = trim(lines[i]);
        if (line.empty() || line.front() == ';') continue;
        if (!header) {
            if (line != kHeader5 && line != kHeader4)
                return fail(i, "not a registry file (expected \"" + std::string(kHeader5) + "\")");
            header = true;
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" fails here, so line.size() - 2 below cannot wrap.
            if (line.back() != ']') return fail(i, "a key line must end with ']'");
            std::string_view name = line.substr(1, line.size() - 2);
            bool del = !name.empty() && name.front() == '-';
            if (del) name.remove_prefix(1);
            size_t slash = name.find('\\');
            // Without a backslash the whole name is checked as the root key.
            if (hive_name(name.substr(0, slash)).empty())
                return fail(i, "unknown root key in [" + std::string(name) + "]");
            // key keeps its content after this line, because the value lines that follow belong to
            // it.
            DWORD rc = full_path(name, key);
            if (rc == ERROR_INVALID_PARAMETER) return fail(i, "a key name is longer than 255 characters");
            if (rc != ERROR_SUCCESS) return fail(i, "empty key name in [" + std::string(name) + "]");
            ops.push_back(Op{del ? Op::DeleteKey : Op::CreateKey, key, {}});
            in_key = !del;
            continue;
        }
        if (line.front() != '"' && line.front() != '@') return fail(i, "expected [KEY], \"Name\"=... or @=...");
        if (!in_key) return fail(i, "value line outside a key");
        Value v;
        std::string_view rest = line;
        std::string why;
        if (rest.front() == '@') {
            // "@" is the key's default value, which is stored under an empty name.
            rest.remove_prefix(1);
        } else if (!read_quoted(rest, v.name, why)) {
            return fail(i, why);
        }
        if (v.name.size() > kMaxValueNameLength) return fail(i, "a value name is longer than 16383 characters");
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') return fail(i, "expected '=' after the value name");
        rest.remove_prefix(1);
        // A copy, because the continuation lines are appended to it.
        std::string data(trim(rest));
        // hex data continues over lines that end with a backslash
        bool hex = data.size() >= 3 && qor::base::iequals(std::string_view(data).substr(0, 3), "hex");
        // Joins "hex:01,\" and "02" into "hex:01,02". This advances i, so an error in the data is
        // reported at the last line joined. A backslash with no line after it stays and fails as a
        // bad hex byte.
        while (hex && !data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
            data.pop_back();
            data += trim(lines[++i]);
        }
        bool del = false;
        if (!parse_data(data, v, del, why)) return fail(i, why);
        ops.push_back(Op{del ? Op::DeleteValue : Op::SetValue, key, std::move(v)});
    }
    if (!header) return fail(0, "empty file (expected \"" + std::string(kHeader5) + "\")");
    return true;
}

// The order matters: a key deleted and then created again in the file ends up with just the values
// set after that. The results of the tree calls are not looked at.
void apply_ops(Tree& tree, const std::vector<Op>& ops) {
    for (const auto& op : ops) {
        switch (op.kind) {
        case Op::CreateKey: tree.create(op.path); break;
        case Op::DeleteKey: tree.erase_tree(op.path); break;
        case Op::SetValue: tree.set_value(op.path, op.value); break;
        case Op::DeleteValue: tree.delete_value(op.path, op.value.name); break;
        }
    }
}

namespace {

// The reverse of read_quoted(): C:\a is written as "C:\\a".
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ that a quoted string can carry: one terminator at the end, no line breaks inside.
bool plain_string(const Value& v) {
    // A string stored without a terminator must go out as hex, because reading a quoted string
    // would add one.
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
    for (size_t i = 0; i + 1 < v.data.size(); ++i)
        if (v.data[i] == 0 || v.data[i] == '\n' || v.data[i] == '\r') return false;
    return true;
}

void format_value(const Value& v, std::string& out) {
    std::string line = v.name.empty() ? "@=" : quoted(v.name) + "=";
    // The longest texts, "dword:" or "hex():" with 8 digits, are 14 characters, so they fit with
    // their terminator.
    char buf[16];
    if (plain_string(v)) {
        line += quoted(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
        out += line + "\n";
        return;
    }
    // A REG_DWORD of another size falls through to the hex(4): form, which keeps its bytes.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD d;
        std::memcpy(&d, v.data.data(), 4);
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += line + buf + "\n";
        return;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf;
    }
    std::vector<BYTE> bytes;
    // Each byte gets a zero high byte, which from_utf16() removes again: "A" and its terminator
    // become 41,00,00,00.
    if (is_string_type(v.type)) {
        for (BYTE b : v.data) {
            bytes.push_back(b);
            bytes.push_back(0);
        }
    } else {
        bytes = v.data;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        line += buf;
        if (i + 1 < bytes.size()) {
            line += ',';
            if (line.size() > 76) {  // regedit's wrapping keeps lines under 80 columns
                out += line + "\\\n";
                // parse_reg() trims this indent when it joins the lines.
                line = "  ";
            }
        }
    }
    // For empty data this writes just "hex:" or "hex(N):", which parse_hex_bytes() reads back as
    // zero bytes.
    out += line + "\n";
}

}  // namespace

std::string format_reg(const Tree& tree, std::string_view path) {
    std::string out = std::string(kHeader5) + "\n\n";
    // Folded like the tree's map keys, so the path matches in any letter case. An empty path
    // exports everything.
    std::string prefix = fold(path);
    for (const auto& [folded, key] : tree.keys()) {
        // Keeps the key itself and what lies below it. The backslash test stops a prefix ending in
        // "app" from matching "apple", and the length test makes that index valid.
        if (!prefix.empty() && folded != prefix &&
            (folded.size() <= prefix.size() || folded.compare(0, prefix.size(), prefix) != 0 ||
             folded[prefix.size()] != '\\'))
            continue;
        bool hive_root = folded.find('\\') == std::string::npos;
        // A root key without values carries no information, so it gets no line of its own.
        if (hive_root && key.values.empty()) continue;
        out += "[" + key.path + "]\n";
        for (const auto& v : key.values) format_value(v, out);
        out += "\n";
    }
    return out;
}

}  // namespace qor::win::reg
