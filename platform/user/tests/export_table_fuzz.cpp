#include <cstddef>
#include <cstdint>

#include "export_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto table = qor::win::exports::parse(data, size);
    if (!table) return 0;
    for (const auto& e : *table) {
        // Every entry parsed is found again by its name and by its ordinal.
        if (e.ordinal == 0 || !qor::win::exports::symbol_for(*table, e.name.c_str(), 0) ||
            !qor::win::exports::symbol_for(*table, nullptr, e.ordinal))
            __builtin_trap();
    }
    return 0;
}
