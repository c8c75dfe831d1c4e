// What the fuzz targets that run a driver share: the input read as a stream of choices, and the one
// rig a target keeps for its whole run.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qortest {

// A fuzz target's finding: the run stops here, as at a crash.
inline void fuzz_check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr uint8_t kFuzzCanary = 0xC5;

// A device opened for reading and writing; a failure stops the run.
inline HANDLE fuzz_open_device(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    fuzz_check(h != INVALID_HANDLE_VALUE);
    return h;
}

// Bytes and big-endian words, zero once the input runs out, so every input means something.
struct FuzzReader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = w << 8 | byte();
        return w;
    }
    // A small length (under 40) most of the time, else one within 4 of a size the code checks.
    template <size_t N>
    uint32_t length_near(const uint32_t (&sizes)[N]) {
        const uint8_t pick = byte();
        if (pick < 160) return pick % 40;
        const int64_t near = int64_t(sizes[pick % N]) + byte() % 9 - 4;
        return uint32_t(near < 0 ? 0 : near);
    }
    std::vector<uint8_t> bytes(size_t count) {
        std::vector<uint8_t> out(count);
        for (auto& b : out) b = byte();
        return out;
    }
};

// One device control with the first in_len bytes of `input` (null when 0) and an output buffer of
// out_len: the reply must stay inside it (canaries after it) and its byte count within it. The
// output, canaries included, and the count are left in `out` and `*returned`.
inline BOOL fuzz_control(HANDLE h, DWORD code, const std::vector<uint8_t>& input, DWORD in_len, DWORD out_len,
                         std::vector<uint8_t>& out, DWORD* returned) {
    if (input.size() < in_len) __builtin_trap();
    out.assign(out_len + 16, kFuzzCanary);
    *returned = 0xFFFFFFFF;
    std::vector<uint8_t> sent(input);  // the driver may read it in place; the caller's stays as chosen
    const BOOL ok = DeviceIoControl(h, code, in_len ? sent.data() : nullptr, in_len, out_len ? out.data() : nullptr,
                                    out_len, returned, nullptr);
    for (size_t i = out_len; i < out.size(); ++i) fuzz_check(out[i] == kFuzzCanary);
    if (ok) fuzz_check(*returned <= out_len);
    return ok;
}

// Made on the first input. The fuzzer ends by exit(): the rig's stop() runs then, before the
// statics the kernel host's threads use are destroyed.
template <class Rig>
Rig& fuzz_rig() {
    static Rig* rig = nullptr;
    if (!rig) {
        rig = new Rig;
        std::atexit([] {
            Rig* r = rig;
            rig = nullptr;
            r->stop();
            delete r;
        });
    }
    return *rig;
}

}  // namespace qortest
