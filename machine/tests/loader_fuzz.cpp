// Any bytes as a machine file: loaded or refused with a reason, never a crash; what loads keeps
// the text it came from and answers its exports.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qormachine/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto m = qor::machine::Machine::load_json(text, &error);
    if (!m) {
        if (error.empty()) __builtin_trap();  // a refusal always says why
        return 0;
    }
    if (m->source_text() != text) __builtin_trap();
    (void)m->export_pci_dump();
    (void)m->export_smbios_dump();
    return 0;
}
