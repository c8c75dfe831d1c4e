// The small configuration-file reader: "[section]" headers and "key = value" lines, ';' starts a
// comment line, names compare without case. GetPrivateProfileStringA and the root's config.ini
// read through it.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::base::ini {

struct Entry {
    std::string key, value;
};
struct Section {
    std::string name;
    std::vector<Entry> entries;  // in file order; a key may repeat, the first one counts
};

// Lines before the first section belong to none and are dropped. A value in matching single or
// double quotes loses them. Blanks around names and values go.
std::vector<Section> parse(std::istream& in);

const Section* find_section(const std::vector<Section>& sections, std::string_view name);
const Entry* find_entry(const Section& section, std::string_view key);
// The value of section/key, or nothing when either is missing.
std::optional<std::string> value(const std::vector<Section>& sections, std::string_view section, std::string_view key);

}  // namespace qor::base::ini
