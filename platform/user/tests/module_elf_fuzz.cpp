#include <cstddef>
#include <cstdint>

#include "module_elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qor::win::elf::Section s;
    if (qor::win::elf::find_section_in(data, size, ".qorver", s) == qor::win::elf::Status::ok && s.has_data &&
        (s.offset > size || s.size > size - s.offset))
        __builtin_trap();  // an ok answer must name bytes inside the image
    return 0;
}
