// The export table a module carries in its ".qorexp" section (qorwin/exports.h): ordinals and
// extra names for exported ELF symbols.
#pragma once

#include <qorwin/exports.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::win::exports {

struct Entry {
    uint16_t ordinal;
    std::string name;    // the exported name
    std::string symbol;  // the ELF symbol of the module that holds it
};

// Far above what any table holds; a larger section is not ours.
inline constexpr size_t kMaxTable = 64 * 1024;

// The entries of a section's bytes; nullopt when the bytes are no well-formed table (the magic,
// then lines "ordinal name symbol", ordinals 1 to 65535 each given once, names given once).
std::optional<std::vector<Entry>> parse(const uint8_t* data, size_t size);

// The symbol behind a name or (when `name` is null) an ordinal; nullptr when there is none.
const std::string* symbol_for(const std::vector<Entry>& table, const char* name, uint16_t ordinal);

}  // namespace qor::win::exports
