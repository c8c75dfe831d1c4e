// Any bytes as a configuration file (config.ini, what GetPrivateProfileStringA reads): never a
// crash; every key delivered is trimmed and not empty, every section name trimmed, and each is
// found again by the lookups (in the first section of its name: as Windows reads a repeated
// section, the first one counts).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "qorbase/ini.h"

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool trimmed(const std::string& s) { return s.empty() || (!blank(s.front()) && !blank(s.back())); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const auto sections = qor::base::ini::parse(in);
    for (const auto& s : sections) {
        const auto* first = qor::base::ini::find_section(sections, s.name);
        if (!trimmed(s.name) || !first) __builtin_trap();
        for (const auto& e : s.entries) {
            if (e.key.empty()) __builtin_trap();
            if (!trimmed(e.key)) __builtin_trap();  // a value in quotes keeps its blanks
            if (first == &s && !qor::base::ini::value(sections, s.name, e.key)) __builtin_trap();
        }
    }
    return 0;
}
