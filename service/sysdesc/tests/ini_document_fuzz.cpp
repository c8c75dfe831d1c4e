// The description reader on arbitrary bytes: it never fails, and every lookup stays in bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "svc/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto doc = qor::svc::IniDocument::parse(qor::svc::description_text(bytes));
    size_t total = 0;
    for (const auto& s : doc.sections()) {
        if (s.name.empty()) __builtin_trap();  // an empty name is never delivered
        for (const auto& k : s.keys) {
            if (k.name.empty()) __builtin_trap();
            for (const auto& v : k.values) total += v.size();
            // The lookup finds what the reader delivered, for names it can match.
            const auto first = doc.value(s.name, k.name);
            (void)first;
        }
    }
    if (total > bytes.size()) __builtin_trap();  // values only ever hold input bytes
    (void)doc.list("Chassis1", "TriggerBusList");
    return 0;
}
