#include "export_table.h"

#include <cstring>
#include <set>
#include <sstream>

namespace qor::win::exports {

std::optional<std::vector<Entry>> parse(const uint8_t* data, size_t size) {
    constexpr size_t kMagic = sizeof QOR_EXPORT_MAGIC - 1;
    if (!data || size < kMagic || size > kMaxTable || std::memcmp(data, QOR_EXPORT_MAGIC, kMagic) != 0)
        return std::nullopt;
    // The section holds the C string and its terminator; nothing may follow the terminator.
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, '\0', size));
    if (!end || end != data + size - 1) return std::nullopt;
    std::vector<Entry> out;
    std::set<uint16_t> ordinals;
    std::set<std::string> names;
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data) + kMagic, size - 1 - kMagic));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long ordinal = 0;
        Entry e{};
        std::string extra;
        if (!(fields >> ordinal >> e.name >> e.symbol) || (fields >> extra) || ordinal < 1 || ordinal > 0xFFFF)
            return std::nullopt;
        e.ordinal = static_cast<uint16_t>(ordinal);
        if (!ordinals.insert(e.ordinal).second || !names.insert(e.name).second) return std::nullopt;
        out.push_back(std::move(e));
    }
    return out;
}

const std::string* symbol_for(const std::vector<Entry>& table, const char* name, uint16_t ordinal) {
    for (const Entry& e : table)
        if (name ? e.name == name : e.ordinal == ordinal) return &e.symbol;
    return nullptr;
}

}  // namespace qor::win::exports
