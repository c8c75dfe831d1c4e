// Fuzzes the trigger state driver's two controls as user mode reaches them: any code, any input and
// output lengths (around the table's and a record's sizes too) and any bytes, the store's record
// index included. The driver runs in an in-process kernel host. A reply must never reach past the
// caller's buffer (canaries after it) and a reported byte count never exceed the buffer.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qorpxi/trigmgr_table.h"
#include "qortest/fuzz_rig.h"
#include "qortest/inproc_host.h"
#include "qortest/temp_root.h"

namespace {

using qortest::fuzz_check;

struct Rig {
    qortest::TempRoot root;  // this process's root from here on
    qor::kernel::test::InProcessHost host;
    HANDLE device = INVALID_HANDLE_VALUE;

    Rig() {
        fuzz_check(host.start(TRIGGER_STATE_DRIVER, "QORTMDRVSYS"));
        device = qortest::fuzz_open_device("\\\\.\\QORTMDRVSYS");
    }
    void stop() {
        CloseHandle(device);
        host.stop();
    }
};

using Reader = qortest::FuzzReader;

// Lengths the driver checks.
const uint32_t kSizes[] = {0, 4, TRIGMGR_HEADER_SIZE, TRIGMGR_RECORD_SIZE, TRIGMGR_TABLE_SIZE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = qortest::fuzz_rig<Rig>();
    Reader in{data, size};
    for (int op = 0; op < 8 && in.n; ++op) {
        const uint8_t pick = in.byte();
        const DWORD code = pick < 120 ? IOCTL_TRIGMGR_READ_INFO : pick < 240 ? IOCTL_TRIGMGR_WRITE_CHASSIS : in.word();
        const DWORD in_len = in.length_near(kSizes), out_len = in.length_near(kSizes);
        std::vector<uint8_t> input = in.bytes(in_len), output;
        // The record index the store names: in range, just out of it, or anything.
        if (in_len >= 12) {
            const uint8_t which = in.byte();
            int32_t index = which < 128   ? which % TRIGMGR_MAX_CHASSIS
                            : which < 192 ? TRIGMGR_MAX_CHASSIS
                                          : int32_t(in.word());
            std::memcpy(input.data() + 8, &index, 4);
        }
        DWORD n = 0;
        qortest::fuzz_control(r.device, code, input, in_len, out_len, output, &n);
    }
    return 0;
}
