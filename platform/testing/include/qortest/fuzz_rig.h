// What the fuzz targets that run a driver share: the input read as a stream of choices, and the one
// rig a target keeps for its whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qortest {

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
};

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
