// Fuzzes smbhost64's device-control dispatch as user mode reaches it: every control (and any other
// code) with any input and output lengths and bytes, transfers included, on the default machine in
// an in-process kernel host. A reply must never reach past the caller's buffer (canaries after
// it), a reported byte count never exceed it, and the SMBus host must be idle after each control.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "qorkrnl/hardware.h"
#include "qormachine/machine.h"
#include "qorpxi/smbhost_ioctl.h"
#include "qortest/fuzz_rig.h"
#include "qortest/inproc_host.h"
#include "qortest/temp_root.h"

namespace {

using qortest::fuzz_check;

struct Rig {
    qortest::TempRoot root;  // this process's root from here on
    std::unique_ptr<qor::machine::Machine> machine;
    qor::kernel::test::InProcessHost host;
    HANDLE device = INVALID_HANDLE_VALUE;

    Rig() {
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        auto path = qor::machine::machine_file("kqv20");
        fuzz_check(path.has_value());
        machine = qor::machine::Machine::load_file(*path);
        fuzz_check(machine != nullptr);
        qor::kernel::set_hardware(machine.get());
        fuzz_check(host.start(SMBHOST_DRIVER, "smbhost64"));
        device = qortest::fuzz_open_device("\\\\.\\klnsmbusW0");
    }
    void stop() {
        CloseHandle(device);
        host.stop();
        qor::kernel::set_hardware(nullptr);
    }
};

const DWORD kCodes[] = {
    IOCTL_SMBHOST_GET_IO_BASE, IOCTL_SMBHOST_GET_PLATFORM_STRINGS, IOCTL_SMBHOST_READ_EEPROM,    IOCTL_SMBHOST_TRANSFER,
    IOCTL_SMBHOST_GET_LINKS,   IOCTL_SMBHOST_GET_CONTROLLERS,      IOCTL_SMBHOST_GET_IO_BASE_ALT};

// Lengths the driver checks.
const uint32_t kSizes[] = {0,  4, sizeof(SMBHOST_REQUEST), sizeof(SMBHOST_PLATFORM_STRINGS), sizeof(SMBHOST_LINK_TABLE),
                           256};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = qortest::fuzz_rig<Rig>();
    qortest::FuzzReader in{data, size};
    r.machine->clear_smbus_faults();
    for (int op = 0; op < 8 && in.n; ++op) {
        const uint8_t pick = in.byte();
        const DWORD code = pick < 224 ? kCodes[pick % 7] : in.word();
        const DWORD in_len = in.length_near(kSizes), out_len = in.length_near(kSizes);
        std::vector<uint8_t> output;
        DWORD n = 0;
        qortest::fuzz_control(r.device, code, in.bytes(in_len), in_len, out_len, output, &n);
        fuzz_check(!r.machine->smbus_busy());
    }
    r.machine->clear_trigger_conflict_history();  // remembered for tests; here it would only pile up
    return 0;
}
