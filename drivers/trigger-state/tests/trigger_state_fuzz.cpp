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

constexpr uint8_t kCanary = 0xC5;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Rig {
    qortest::TempRoot root;  // this process's root from here on
    qor::kernel::test::InProcessHost host;
    HANDLE device = INVALID_HANDLE_VALUE;

    Rig() {
        check(host.start(TRIGGER_STATE_DRIVER, "QORTMDRVSYS"));
        device = CreateFileA("\\\\.\\QORTMDRVSYS", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        check(device != INVALID_HANDLE_VALUE);
    }
    void stop() {
        CloseHandle(device);
        host.stop();
    }
};

using Reader = qortest::FuzzReader;

// A length near one the driver cares about, or a small one.
DWORD length(Reader& in) {
    static const DWORD kNear[] = {0, 4, TRIGMGR_HEADER_SIZE, TRIGMGR_RECORD_SIZE, TRIGMGR_TABLE_SIZE};
    const uint8_t pick = in.byte();
    if (pick < 200) return pick % 48;
    const int near = int(kNear[pick % 5]) + int(in.byte() % 9) - 4;
    return DWORD(near < 0 ? 0 : near);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = qortest::fuzz_rig<Rig>();
    Reader in{data, size};
    for (int op = 0; op < 8 && in.n; ++op) {
        const uint8_t pick = in.byte();
        const DWORD code = pick < 120 ? IOCTL_TRIGMGR_READ_INFO : pick < 240 ? IOCTL_TRIGMGR_WRITE_CHASSIS : in.word();
        const DWORD in_len = length(in), out_len = length(in);
        std::vector<uint8_t> input(in_len + 1), output(out_len + 16, kCanary);
        for (size_t i = 0; i < input.size() && in.n; ++i) input[i] = in.byte();
        // The record index the store names: in range, just out of it, or anything.
        if (in_len >= 12) {
            const uint8_t which = in.byte();
            int32_t index = which < 128   ? which % TRIGMGR_MAX_CHASSIS
                            : which < 192 ? TRIGMGR_MAX_CHASSIS
                                          : int32_t(in.word());
            std::memcpy(input.data() + 8, &index, 4);
        }
        DWORD n = 0xFFFFFFFF;
        const BOOL ok = DeviceIoControl(r.device, code, in_len ? input.data() : nullptr, in_len,
                                        out_len ? output.data() : nullptr, out_len, &n, nullptr);
        for (size_t i = out_len; i < output.size(); ++i) check(output[i] == kCanary);
        if (ok) check(n <= out_len);
    }
    return 0;
}
