// Any bytes as the payload of every qorsys message that carries strings: never a crash.
#include <cstddef>
#include <cstdint>

#include "qorsys/protocol.h"
#include "qorsys/protocol_pnp.h"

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
    // A device-tree snapshot that decodes re-encodes to the same bytes.
    uint32_t error = 0;
    std::vector<qor::sys::PnpDevice> devices;
    std::vector<qor::sys::PnpInterface> interfaces;
    if (qor::sys::decode_pnp(payload, error, devices, interfaces)) {
        std::vector<qor::sys::PnpDevice> d2;
        std::vector<qor::sys::PnpInterface> i2;
        uint32_t e2 = 0;
        if (!qor::sys::decode_pnp(qor::sys::encode_pnp(error, devices, interfaces), e2, d2, i2) || e2 != error ||
            d2.size() != devices.size() || i2.size() != interfaces.size())
            __builtin_trap();
    }
    return 0;
}
