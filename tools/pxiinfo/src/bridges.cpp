/*
 * Decodes one line's bits from both bridge words and lists the neighbours driving the asked
 * segment.
 */
#include "bridges.h"

namespace qor::pxiinfo {
namespace {

struct Bits {
    bool pass;
    bool down;
};

Bits bits(uint16_t reg, int line) {
    const unsigned bit = 1u << line;
    return {((reg >> 8) & bit) == 0, (reg & bit) != 0};
}

}  // namespace

std::vector<int> drivers_of(uint16_t reg1c, uint16_t reg1e, int segment, int line) {
    std::vector<int> from;
    if (line < 0 || line >= kLinesPerSegment) return from;
    const Bits b0 = bits(reg1c, line), b1 = bits(reg1e, line);
    switch (segment) {
    case 1:
        if (b0.pass && b0.down) from.push_back(2);
        break;
    case 2:
        if (b0.pass && !b0.down) from.push_back(1);
        if (b1.pass && b1.down) from.push_back(3);
        break;
    case 3:
        if (b1.pass && !b1.down) from.push_back(2);
        break;
    default: break;
    }
    return from;
}

}  // namespace qor::pxiinfo
