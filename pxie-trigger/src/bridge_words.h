// A chassis record's four bridge bytes as the two register words they copy, and the rules that
// keep what the table records equal to what the bridges drive.
#pragma once

#include "sessions_detail.h"

namespace qor::pxie {

struct BridgeWords {
    uint16_t word[trig::kBridgeCount];  // byte 0 direction, byte 1 enable, as on the bus
};

inline BridgeWords StoredWords(const TrigChassisInfo& record) {
    return {{uint16_t(record.uBD0 | record.uBE0 << 8), uint16_t(record.uBD1 | record.uBE1 << 8)}};
}

inline void StoreWords(TrigChassisInfo& record, const BridgeWords& words) {
    record.uBD0 = uint8_t(words.word[0] & 0xFF);
    record.uBE0 = uint8_t(words.word[0] >> 8);
    record.uBD1 = uint8_t(words.word[1] & 0xFF);
    record.uBE1 = uint8_t(words.word[1] >> 8);
}

inline uint8_t BridgeRegister(int bridge) { return bridge == 0 ? kBridge0Register : kBridge1Register; }

// The segment that bridge `bridge` drives on `line`, or segment 0 when it passes nothing there.
inline Segment DrivenSegment(const BridgeWords& words, int bridge, Line line) {
    const trig::BridgeLine b{words.word[bridge], line};
    if (b.drives_up()) return trig::upper_segment(bridge);
    if (b.drives_down()) return trig::lower_segment(bridge);
    return Segment(0);
}

// Whether any bridge drives (segment, line).
inline bool Driven(const BridgeWords& words, Segment segment, Line line) {
    for (int b = 0; b < trig::kBridgeCount; ++b)
        if (DrivenSegment(words, b, line) == segment) return true;
    return false;
}

// Stopping `bridge` on `line` would take the route of another line away: the bridge drives a
// routed line that the clear does not release.
template <class Releases>
bool FeedsAnotherRoute(const TrigChassisInfo& record, const BridgeWords& words, int bridge, Line line,
                       Releases releases) {
    const Segment driven = DrivenSegment(words, bridge, line);
    if (driven == Segment(0) || releases(driven)) return false;
    return LineStatus(record.ucLineStatus, driven, line) == kPXISA_Trig_Routed;
}

}  // namespace qor::pxie
