// Undefined behaviour the fuzz build must stop at: a signed overflow, then a line that is printed
// only when the run went on past the report.
#include <climits>
#include <cstdio>

int main(int argc, char**) {
    volatile int big = INT_MAX;
    volatile int sum = big + argc;  // argc is 1: overflows
    std::printf("went on past undefined behaviour (%d)\n", int(sum));
    return 0;
}
