// Resource names and resource expressions come from the caller, the lock table from a file every
// process of the root writes: no parser may crash on any text, a name that parses formats back to
// a name that parses the same, and a table reads back as the text it writes.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "lock_table.h"
#include "resource_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto a = qor::visa::parse_pxi_instr(text)) {
        const auto again = qor::visa::parse_pxi_instr(qor::visa::canonical_name(*a));
        if (!again || again->bus != a->bus || again->device != a->device || again->function != a->function ||
            again->board != a->board)
            std::abort();
    }
    if (const auto s = qor::visa::parse_pxi_slot(text)) {
        const auto again = qor::visa::parse_pxi_slot(qor::visa::canonical_slot_name(*s));
        if (!again || qor::visa::canonical_slot_name(*again) != qor::visa::canonical_slot_name(*s)) std::abort();
    }
    if (const auto b = qor::visa::parse_pxi_backplane(text)) {
        const auto again = qor::visa::parse_pxi_backplane(qor::visa::canonical_backplane_name(*b));
        if (!again || again->chassis != b->chassis || again->board != b->board) std::abort();
    }
    const std::string table = qor::visa::LockTable::parse(text).text();
    if (qor::visa::LockTable::parse(table).text() != table) std::abort();
    (void)qor::visa::names_another_resource(text);
    const qor::visa::ResourceExpression e(text);
    (void)e.matches("PXI0::10-0.0::INSTR");
    return 0;
}
