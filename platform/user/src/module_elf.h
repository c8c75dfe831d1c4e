// Reading module files as Windows reads resources: from the file on disk, without loading it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::win::elf {

enum class Status {
    ok,
    missing,     // no such file, or not a regular file
    unreadable,  // it exists but cannot be opened or read
    not_elf,     // not an ELF file at all, or not little-endian
    malformed,   // ELF, but its headers point outside the file
    absent,      // well formed, but has no section of that name
};

struct Section {
    uint64_t addr = 0;    // address relative to the load bias
    uint64_t offset = 0;  // position in the file
    uint64_t size = 0;
    bool has_data = false;  // false for SHT_NOBITS
};

// Whether this process could map the file: an ELF shared object of its own class and machine.
enum class Fit { loadable, missing, unreadable, foreign };
Fit check_loadable(const std::string& host_path);

Status find_section(const std::string& host_path, std::string_view name, Section& out);

// The bytes of a section; a section larger than max_size is `malformed`.
Status read_section(const std::string& host_path, std::string_view name, size_t max_size, std::vector<uint8_t>& out);

// The same over a file image already in memory (for fuzzing and tests of the parser).
Status find_section_in(const uint8_t* image, size_t size, std::string_view name, Section& out);

}  // namespace qor::win::elf
