/*
 * Turns an event code and its insertion strings into readable text. render looks the code up in
 * the driver's table and hands the text it finds to fill_message. table reads a driver's file the
 * first time its name comes up and keeps the parsed result in tables_. Nothing here clears or
 * locks that cache, so one object serves one thread at a time and does not notice a driver file
 * replaced later.
 */
#include "message_text.h"

#include <cctype>
#include <cstring>

#include "module_elf.h"
#include "qorkrnl/message_table.h"

namespace qor::kernel::eventlog {

namespace {

constexpr size_t kMaxSection = 1 << 20;

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::map<uint32_t, std::string> parse_message_table(const std::vector<uint8_t>& section) {
    std::map<uint32_t, std::string> out;
    QorMessageTableHeader h;
    if (section.size() < sizeof(h)) return out;
    std::memcpy(&h, section.data(), sizeof(h));
    // Dividing the room left by the entry size, instead of multiplying count, keeps a huge count
    // from wrapping past the check.
    if (std::memcmp(h.magic, QOR_MESSAGE_TABLE_MAGIC, sizeof(QOR_MESSAGE_TABLE_MAGIC)) != 0 ||
        h.entry_size != sizeof(QorMessageEntry) || h.count > (section.size() - sizeof(h)) / sizeof(QorMessageEntry))
        return out;
    for (uint32_t i = 0; i < h.count; ++i) {
        QorMessageEntry e;
        std::memcpy(&e, section.data() + sizeof(h) + i * sizeof(e), sizeof(e));
        // A text that fills its whole field has no terminator, hence strnlen. When an id occurs
        // twice, the later entry wins.
        out[e.id] = std::string(e.text, strnlen(e.text, sizeof(e.text)));
    }
    return out;
}

std::string fill_message(const std::string& text, const std::string& source, const std::vector<std::string>& strings) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += text[i];
            continue;
        }
        size_t j = i + 1;
        unsigned n = 0;
        // Takes at most three digits, since n reaches 100 by then: "%1234" gives n = 123 and
        // leaves "4" as plain text.
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && n < 100)
            n = n * 10 + unsigned(text[j++] - '0');
        // %2 is strings[0]. %0 and numbers beyond the strings add nothing, so the placeholder
        // vanishes from the text.
        if (n == 1)
            out += source;
        else if (n >= 2 && n - 2 < strings.size())
            out += strings[n - 2];
        i = j - 1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

const std::map<uint32_t, std::string>& MessageTexts::table(const std::string& source) {
    std::string key = lower(source);
    auto it = tables_.find(key);
    if (it != tables_.end()) return it->second;
    std::vector<uint8_t> section;
    std::string file = root_ + "/drive_c/Windows/System32/drivers/" + source + ".sys";
    std::map<uint32_t, std::string> parsed;
    if (qor::win::elf::read_section(file, QOR_MESSAGE_TABLE_SECTION, kMaxSection, section) == qor::win::elf::Status::ok)
        parsed = parse_message_table(section);
    // A failed read is cached too, as an empty map, so that driver's file is not tried again. The
    // returned reference survives later insertions because std::map never moves its nodes.
    return tables_.emplace(key, std::move(parsed)).first->second;
}

std::optional<std::string> MessageTexts::render(const std::string& source, uint32_t code,
                                                const std::vector<std::string>& strings) {
    const auto& t = table(source);
    auto it = t.find(code);
    if (it == t.end()) return std::nullopt;
    return fill_message(it->second, source, strings);
}

}  // namespace qor::kernel::eventlog
