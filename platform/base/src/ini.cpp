/*
 * Turns INI text into an ordered list of sections with their entries and looks values up in it
 * without regard to ASCII case. parse keeps repeated names as separate elements and the lookups
 * scan from the front, so the first match decides. The pointers that find_section and find_entry
 * return lead into the caller's vectors and last only while those stay unchanged.
 */
#include "qorbase/ini.h"

#include "qorbase/text.h"

namespace qor::base::ini {

std::vector<Section> parse(std::istream& in) {
    std::vector<Section> sections;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            // The name starts at index 1, so its length is close - 1: "[ab]" has close 3 and
            // length 2.
            sections.push_back({std::string(trim(line.substr(1, close == line.npos ? line.npos : close - 1))), {}});
            continue;
        }
        if (sections.empty()) continue;
        size_t eq = line.find('=');
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = eq == line.npos ? std::string_view() : trim(line.substr(eq + 1));
        // The length test keeps a lone quote character from matching itself as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!key.empty()) sections.back().entries.push_back({std::string(key), std::string(value)});
    }
    return sections;
}

const Section* find_section(const std::vector<Section>& sections, std::string_view name) {
    for (const auto& s : sections)
        if (iequals(s.name, name)) return &s;
    return nullptr;
}

const Entry* find_entry(const Section& section, std::string_view key) {
    for (const auto& e : section.entries)
        if (iequals(e.key, key)) return &e;
    return nullptr;
}

std::optional<std::string> value(const std::vector<Section>& sections, std::string_view section, std::string_view key) {
    const Section* s = find_section(sections, section);
    const Entry* e = s ? find_entry(*s, key) : nullptr;
    if (!e) return std::nullopt;
    return e->value;
}

}  // namespace qor::base::ini
