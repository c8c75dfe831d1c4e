// Resource names and resource expressions come from the caller: neither parser may crash on any
// text, and a name that parses formats back to a name that parses the same.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "resource_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto a = qor::visa::parse_pxi_instr(text)) {
        const auto again = qor::visa::parse_pxi_instr(qor::visa::canonical_name(*a));
        if (!again || again->bus != a->bus || again->device != a->device || again->function != a->function ||
            again->board != a->board)
            std::abort();
    }
    (void)qor::visa::names_another_resource(text);
    const qor::visa::ResourceExpression e(text);
    (void)e.matches("PXI0::10-0.0::INSTR");
    return 0;
}
