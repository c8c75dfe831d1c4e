// A trigger line's coordinates inside our code: the segment (what the published interface calls a
// trigger bus) and the line number on it. Two distinct types, so that a (segment, line) pair handed
// over in the wrong order does not compile. Built only explicitly from the published int; number()
// gives it back for the wire and the published functions.
#pragma once

#include <compare>

namespace qor::trig {

// One coordinate; Tag only keeps the two kinds apart.
template <class Tag>
class Coordinate {
public:
    constexpr explicit Coordinate(int number) : number_(number) {}
    constexpr int number() const { return number_; }
    friend constexpr auto operator<=>(Coordinate, Coordinate) = default;

private:
    int number_;
};

using Segment = Coordinate<struct SegmentTag>;
using Line = Coordinate<struct LineTag>;

}  // namespace qor::trig
