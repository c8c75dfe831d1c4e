// Fuzzes what reaches smbhost64 from outside: transfer requests (with a machine fault armed
// first, on the ICH model and a virtual clock) and SMBIOS blocks. After any request the host must
// be idle with a clean status and the reply must stay inside the block; the texts must end inside
// their buffers.
#include <cstring>

#include "model_hardware.h"

namespace {

using qor::machine::SmbusFault;

smbtest::ModelHardware& hardware() {
    static smbtest::ModelHardware hw;
    return hw;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void fuzz_request(const uint8_t* data, size_t size) {
    auto& hw = hardware();
    // What the rig remembers for timing and conflict tests would pile up over millions of inputs.
    hw.delays.clear();
    hw.model->clear_trigger_conflict_history();
    hw.model->clear_smbus_faults();
    if (size > 0 && data[0] < 7 * 16) {
        // Byte 0: fault kind (0..6, 6 = none) and block count seed; byte 1: the fault's address.
        const int kind = data[0] % 7;
        if (kind < 6) {
            SmbusFault f;
            f.kind = SmbusFault::Kind(kind);
            if (size > 1 && data[1] < 0x80) f.address = data[1];
            f.count = 1;
            f.block_count = uint8_t(data[0] / 7 * 17);
            hw.model->inject_smbus_fault(f);
        }
    }
    SMBHOST_REQUEST r;
    std::memset(&r, 0, sizeof(r));
    if (size > 2) std::memcpy(&r, data + 2, std::min(size - 2, sizeof(r)));
    const SMBHOST_REQUEST in = r;
    smbhost::Engine engine(hw, 0x400, 0x480);
    const int32_t result = engine.request(r);
    check(!hw.model->smbus_busy());
    check((hw.model->smbus_host_status().value_or(0) & 0x9E) == 0);
    check(r.protocol == in.protocol && r.address == in.address && r.command == in.command && r.pec == in.pec);
    if (result == smbhost::kSuccess && r.protocol == SMBHOST_BLOCK_READ) check(r.count >= 1 && r.count <= 32);
    if (r.protocol == SMBHOST_BLOCK_WRITE) check(r.count <= 32);
}

void fuzz_smbios(const uint8_t* data, size_t size) {
    smbhost::PlatformTexts t;
    std::memset(&t, 'z', sizeof(t));
    if (!smbhost::parse_smbios_block(data, size, &t)) return;
    check(std::memchr(t.product, 0, sizeof(t.product)) && std::memchr(t.serial, 0, sizeof(t.serial)) &&
          std::memchr(t.baseboard_version, 0, sizeof(t.baseboard_version)) &&
          std::memchr(t.manufacturer, 0, sizeof(t.manufacturer)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        fuzz_request(data + 1, size - 1);
    else
        fuzz_smbios(data + 1, size - 1);
    return 0;
}
