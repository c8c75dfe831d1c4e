/*
 * Turns the bytes of a description file into sections, keys and values with a one-pass state
 * machine, and answers lookups by first match. parse feeds each character to a Reader, which
 * collects a token and delivers it into the document when a delimiter or a closing quote completes
 * it. description_text has to run before parse, because the reader knows only 8-bit text. list
 * splits the text that value returns a second time, so an unquoted 1,2,3 gives just 1 while a
 * quoted one gives all three.
 */
#include "svc/ini_document.h"

#include <climits>
#include <cstdint>

namespace qor::svc {
namespace {

enum class Mode { idle, section, key, value };

class Reader {
public:
    explicit Reader(std::vector<IniDocument::Section>& out) : sections_(out) {}

    void feed(char c) {
        if (c == '\r') return;
        // This comes before the quote and mode checks, so an escape works the same everywhere.
        // Only the five characters tested here lose their backslash; a\qb becomes a\b, and so does
        // a\\b.
        if (escaped_) {
            escaped_ = false;
            if (c == '"' || c == ',' || c == '=' || c == '[' || c == ']') {
                token_ += c;
                return;
            }
            token_ += '\\';
            // An escaped line end still ends the line; anything else after the backslash is lost.
            if (c != '\n') return;
        } else if (c == '\\') {
            escaped_ = true;
            return;
        } else if (c == '"') {
            quoted_ = !quoted_;
            // Only the closing quote delivers: ab"c" gives the single token abc, while ["Cha"ssis]
            // gives the two sections Cha and ssis.
            if (!quoted_) complete();
            return;
        }
        if (quoted_) {
            if (c != '\n') token_ += c;
            return;
        }
        if (c == ' ' || c == '\t') return;
        switch (mode_) {
        case Mode::idle:
            // Nothing before the first section counts, escaped characters included.
            if (c == '[') {
                // Escapes collect in the token even while idle. Without this clear, C:\Windows in
                // a leading comment would put a backslash in front of the first section's name.
                token_.clear();
                mode_ = Mode::section;
            }
            break;
        case Mode::section:
            if (c == ']') {
                complete();
                mode_ = Mode::key;
            } else if (c != '\n') {
                token_ += c;
            }
            break;
        case Mode::key:
            if (c == '=') {
                complete();
                mode_ = Mode::value;
            } else if (c == '[') {
                // Stray text before a header becomes the start of the section's name.
                mode_ = Mode::section;
            } else if (c != '\n') {
                token_ += c;
            }
            break;
        case Mode::value:
            if (c == ',') {
                complete();
            } else if (c == '\n') {
                complete();
                mode_ = Mode::key;
            } else {
                token_ += c;
            }
            break;
        }
    }

private:
    // Delivers the token according to the mode in force before the completing character.
    void complete() {
        // Nothing empty is delivered: k=,,a keeps just a, and the keys under an empty [] header
        // join the section before it.
        if (token_.empty()) return;
        switch (mode_) {
        case Mode::idle: break;
        case Mode::section:
            sections_.push_back({std::move(token_), {}});
            // The new section has no keys yet. Without the reset, a value arriving now would call
            // back() on an empty key list.
            have_key_ = false;
            break;
        case Mode::key:
            // An empty [] as the first header leads to key mode with no section to hold the key.
            if (!sections_.empty()) {
                sections_.back().keys.push_back({std::move(token_), {}});
                have_key_ = true;
            }
            break;
        case Mode::value:
            if (have_key_) sections_.back().keys.back().values.push_back(std::move(token_));
            break;
        }
        token_.clear();
    }

    std::vector<IniDocument::Section>& sections_;
    Mode mode_ = Mode::idle;
    bool quoted_ = false;
    bool escaped_ = false;
    bool have_key_ = false;  // the current section has a current key
    std::string token_;
};

bool matchable(std::string_view name) { return name.find_first_of(" \"\\[]=,") == std::string_view::npos; }

}  // namespace

IniDocument IniDocument::parse(std::string_view bytes) {
    IniDocument doc;
    Reader reader(doc.sections_);
    // Line by line: each line keeps its text and ends in exactly one line feed, the last one too.
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        for (size_t i = pos; i < end; ++i) reader.feed(bytes[i]);
        reader.feed('\n');
        pos = end + 1;
    }
    return doc;
}

std::string IniDocument::value(std::string_view section, std::string_view key) const {
    if (!matchable(section) || !matchable(key)) return {};
    for (const auto& s : sections_) {
        if (s.name != section) continue;
        for (const auto& k : s.keys) {
            if (k.name != key) continue;
            return k.values.empty() ? std::string() : k.values.front();
        }
        // The first section of that name decides, even without the key; a later section of the
        // same name is not searched.
        return {};
    }
    return {};
}

std::vector<int> IniDocument::list(std::string_view section, std::string_view key) const {
    return parse_int_list(value(section, key));
}

std::string description_text(std::string_view bytes) {
    const bool le = bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE;
    const bool be = bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF;
    if (!le && !be) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() / 2);
    // The loop starts behind the byte-order mark and needs two bytes for each unit, so an odd last
    // byte is ignored.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const uint8_t a = uint8_t(bytes[i]), b = uint8_t(bytes[i + 1]);
        const uint16_t unit = le ? uint16_t(a | (b << 8)) : uint16_t((a << 8) | b);
        if (unit >= 0xDC00 && unit <= 0xDFFF) continue;  // second half of a pair: '?' already out
        text += unit <= 0xFF ? char(unit) : '?';
    }
    return text;
}

std::vector<int> parse_int_list(std::string_view text) {
    std::vector<int> out;
    size_t pos = 0;
    // The last piece leaves pos at size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) out.push_back(parse_int_piece(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

int parse_int_piece(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    int64_t v = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        v = v * 10 + (piece[i] - '0');
        // Clamping inside the loop keeps v from overflowing however many digits follow. The cap is
        // one above INT_MAX so that -2147483648 comes through exactly; a positive value is cut to
        // INT_MAX at the end.
        if (v > int64_t(INT_MAX) + 1) v = int64_t(INT_MAX) + 1;
    }
    if (negative) return int(-v);
    return v > INT_MAX ? INT_MAX : int(v);
}

}  // namespace qor::svc
