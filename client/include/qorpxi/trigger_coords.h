// A trigger line's coordinates inside our code: the segment (what the published interface calls a
// trigger bus) and the line number on it. Two types, so that a (segment, line) pair handed over in
// the wrong order does not compile. Built only explicitly from the published int; number() gives
// it back for the wire and the published functions.
#pragma once

#include <compare>

namespace qor::trig {

class Segment {
  public:
    constexpr explicit Segment(int number) : number_(number) {}
    constexpr int number() const { return number_; }
    friend constexpr auto operator<=>(Segment, Segment) = default;

  private:
    int number_;
};

class Line {
  public:
    constexpr explicit Line(int number) : number_(number) {}
    constexpr int number() const { return number_; }
    friend constexpr auto operator<=>(Line, Line) = default;

  private:
    int number_;
};

}  // namespace qor::trig
