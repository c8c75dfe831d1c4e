/*
 * Fills the module table from a scan and answers names and attributes out of it. The scan fixes
 * the table's size by counting first, then fills entries by position; that position, written in
 * decimal, is the module name that name_of hands out and information parses back. Nothing here
 * locks, so callers must keep a scan and the lookups apart.
 */
#include "module_table.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace qor::peripheral_enum {

bool scan(MessageInterfaces& interfaces, std::optional<ModuleTable>& table, uint32_t& count) {
    uint32_t found = 0;
    while (interfaces.exists(found)) ++found;
    count = found;
    if (found == 0) return true;
    // Built aside and moved in at the end, so a failed allocation leaves the previous table whole.
    ModuleTable fresh;
    try {
        fresh.assign(found, ModuleEntry{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t i = 0; i < found; ++i) {
        ModuleEntry reply{};
        const auto r = interfaces.bus_info(i, reply);
        // The table keeps its full size after a stop: with 3 found and a stop at 1, entries 1 and
        // 2 stay zero.
        if (r == MessageInterfaces::Reply::stop) break;
        if (r == MessageInterfaces::Reply::ok) fresh[i] = reply;
    }
    table = std::move(fresh);
    return true;
}

bool is_vendor_and_model(const char* vendor, const char* model) {
    return vendor && model && std::strcmp(vendor, kVendor) == 0 && std::strcmp(model, kModel) == 0;
}

bool name_of(const ModuleTable& table, int32_t index, char* name, char* resource) {
    // The test for an index below 1 comes first, so a negative index never reaches the unsigned
    // comparison.
    if (index < 1 || size_t(index) > table.size() || !name || !resource) return false;
    const ModuleEntry& e = table[size_t(index - 1)];
    std::snprintf(name, kTextSize, "%d", index - 1);
    std::snprintf(resource, kTextSize, "PXI%d::%d-0.0::INSTR;\\\\?\\qor-pxi-message%d", 0, int(e[0]), int(e[0]));
    return true;
}

Answer information(const ModuleTable& table, const char* module_name, int32_t attribute, uint32_t& value) {
    if (!module_name || !*module_name) return Answer::refused;
    size_t position = 0;
    for (const char* p = module_name; *p; ++p) {
        if (*p < '0' || *p > '9') return Answer::refused;
        position = position * 10 + size_t(*p - '0');
        // Tested at each digit: with 2 entries, "12" passes at 1 and is refused at 12. An empty
        // table refuses at the first digit, so the lookup below is always in range.
        if (position >= table.size()) return Answer::refused;  // also keeps the number from overflowing
    }
    const ModuleEntry& e = table[position];
    switch (attribute) {
    case 0: value = e[2]; return Answer::value;
    case 100: value = e[0]; return Answer::value;
    case 101: value = e[3]; return Answer::value;
    case 102: value = e[1]; return Answer::value;
    case 104: value = 0; return Answer::zero_refused;
    default: return Answer::refused;
    }
}

}  // namespace qor::peripheral_enum
