// Any bytes as a .reg file to import: never a crash; what imports is written back out, and that
// text imports to the same tree (the file the registry keeps reads back as it was written).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry_store.h"

namespace reg = qor::win::reg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<reg::Op> ops;
    std::string error;
    if (!reg::parse_reg(std::string_view(reinterpret_cast<const char*>(data), size), ops, error)) return 0;
    reg::Tree tree;
    reg::apply_ops(tree, ops);
    const std::string text = reg::format_reg(tree, "");
    std::vector<reg::Op> again;
    if (!reg::parse_reg(text, again, error)) __builtin_trap();
    reg::Tree reread;
    reg::apply_ops(reread, again);
    if (reg::format_reg(reread, "") != text) __builtin_trap();
    return 0;
}
