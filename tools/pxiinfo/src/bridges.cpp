#include "bridges.h"

#include "qorpxi/trigger_bridge.h"

namespace qor::pxiinfo {

// Bridge b joins segments b + 1 and b + 2, so that the drivers come in increasing order.
std::vector<int> drivers_of(uint16_t reg1c, uint16_t reg1e, int segment, int line) {
    using namespace qor::trig;
    std::vector<int> from;
    if (line < 0 || line >= kLinesPerSegment) return from;
    const uint16_t words[kBridgeCount] = {reg1c, reg1e};
    const Segment seg(segment);
    for (int b = 0; b < kBridgeCount; ++b) {
        const BridgeLine l{words[b], Line(line)};
        if (seg == upper_segment(b) && l.drives_up()) from.push_back(lower_segment(b).number());
        if (seg == lower_segment(b) && l.drives_down()) from.push_back(upper_segment(b).number());
    }
    return from;
}

}  // namespace qor::pxiinfo
