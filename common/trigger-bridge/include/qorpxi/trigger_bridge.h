// The trigger-bridge registers of a KQV20 or KQV20A chassis, as the service's bridge control, the
// PXI Express trigger manager, the simulated bridge device and qor-machine all read them.
//
// The bridge device answers at SMBus address 0x58. Bridge 0 joins segments 1 and 2 (register
// 0x1C), bridge 1 joins segments 2 and 3 (register 0x1E). In a register word byte 0 holds the
// direction bits and byte 1 the enable bits, bit n for line n: enable 0 passes the line, direction
// 0 drives it upward (from the lower segment into the upper one), 1 downward.
#pragma once

#include <stdint.h>

#include "qorpxi/trigger_coords.h"

namespace qor::trig {

inline constexpr uint8_t kBridgeAddress = 0x58;
inline constexpr int kBridgeCount = 2;
inline constexpr uint8_t kBridgeRegister[kBridgeCount] = {0x1C, 0x1E};
// Every line disabled, direction upward: the power-on word, and what a failed read stands for.
inline constexpr uint16_t kBridgeIdle = 0xFF00;

// Bridge b joins segment b + 1 (its lower side) and segment b + 2 (its upper side).
constexpr Segment lower_segment(int bridge) { return Segment(bridge + 1); }
constexpr Segment upper_segment(int bridge) { return Segment(bridge + 2); }

// Line n's view of one register word.
struct BridgeLine {
    uint16_t word;
    Line line;
    constexpr bool downward() const { return (word >> line.number()) & 1u; }
    constexpr bool disabled() const { return (word >> (8 + line.number())) & 1u; }
    constexpr bool drives_up() const { return !disabled() && !downward(); }
    constexpr bool drives_down() const { return !disabled() && downward(); }
};

// The word with line n's direction and enable bits set as given.
constexpr uint16_t with_line(uint16_t word, Line line, bool downward, bool disabled) {
    const uint16_t d = uint16_t(1u << line.number());
    const uint16_t e = uint16_t(1u << (8 + line.number()));
    word = uint16_t(downward ? (word | d) : (word & ~d));
    word = uint16_t(disabled ? (word | e) : (word & ~e));
    return word;
}

// The bridge and direction that drive a line of `destination` from the same line of `source`;
// bridge -1 when the two segments are not neighbours.
struct BridgeHop {
    int bridge;
    bool downward;
};
constexpr BridgeHop bridge_between(Segment source, Segment destination) {
    for (int b = 0; b < kBridgeCount; ++b) {
        if (source == lower_segment(b) && destination == upper_segment(b)) return {b, false};
        if (source == upper_segment(b) && destination == lower_segment(b)) return {b, true};
    }
    return {-1, false};
}

// The segments whose bridge drives line n of `segment`, bridge 0's first; two for a line with two
// drivers, a state no trigger manager may make.
struct LineDrivers {
    int count = 0;
    Segment from[kBridgeCount] = {Segment(0), Segment(0)};
};
constexpr LineDrivers drivers_of(uint16_t word0, uint16_t word1, Segment segment, Line n) {
    LineDrivers d;
    const uint16_t words[kBridgeCount] = {word0, word1};
    for (int b = 0; b < kBridgeCount; ++b) {
        const BridgeLine bl{words[b], n};
        if ((bl.drives_up() && segment == upper_segment(b)) || (bl.drives_down() && segment == lower_segment(b)))
            d.from[d.count++] = bl.drives_up() ? lower_segment(b) : upper_segment(b);
    }
    return d;
}

// Whether driving line n of `destination` from `source` (neighbours) would give a line a second
// driver or turn a bridge against the line it drives now: segment 2 fed from both sides, or a
// bridge reversed under a route that uses it. One segment-2 line may feed both neighbours.
constexpr bool route_conflicts(uint16_t word0, uint16_t word1, Segment source, Segment destination, Line n) {
    const BridgeLine b0{word0, n}, b1{word1, n};
    const int a = source.number(), b = destination.number();
    if (a == 1 && b == 2) return b1.drives_down() || b0.drives_down();
    if (a == 2 && b == 1) return b0.drives_up();
    if (a == 2 && b == 3) return b1.drives_down();
    if (a == 3 && b == 2) return b0.drives_up() || b1.drives_up();
    return false;
}

}  // namespace qor::trig
