// What the two trigger bridge registers of a three-segment chassis mean for each line: which
// neighbouring segments drive it. Register word: low byte direction, high byte enable; enable 0
// passes the line, direction 0 drives upward (1 to 2, 2 to 3), 1 downward.
#pragma once

#include <cstdint>
#include <vector>

namespace qor::pxiinfo {

constexpr int kLinesPerSegment = 8;

// The segments (1 to 3) whose bridge drives `line` of `segment`, in increasing order. Two
// entries mean the line has two drivers.
std::vector<int> drivers_of(uint16_t reg1c, uint16_t reg1e, int segment, int line);

}  // namespace qor::pxiinfo
