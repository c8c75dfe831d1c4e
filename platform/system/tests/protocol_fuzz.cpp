// Any bytes as the payload of every qorsys message that carries strings: never a crash.
#include <cstddef>
#include <cstdint>

#include "qorsys/protocol.h"

namespace {
template <class T>
void parse(const std::vector<uint8_t>& payload) {
    T head;
    std::vector<std::string> strings;
    if (qor::sys::unpack_with_strings(payload, head, strings) && strings.size() != head.nstrings) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> payload(data, data + size);
    parse<qor::sys::ScmRequest>(payload);
    parse<qor::sys::DispatcherAttach>(payload);
    parse<qor::sys::ServiceStart>(payload);
    parse<qor::sys::StatusReport>(payload);
    parse<qor::sys::ServiceControl>(payload);
    return 0;
}
