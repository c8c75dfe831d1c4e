// The one kernel clock. Kernel waits, delays and the system time run on it; tests may run it
// faster than real time (a scale of 100 makes a 5-second wait take 50 ms of real time).
#pragma once

#include <chrono>
#include <cstdint>

namespace qor::base::clock {

// The scale: QORPXI_CLOCK_SCALE, else "<root>/config.ini" [kernel] clock_scale=N, else 1.
// Values that are not positive numbers are ignored.
double scale();
// Sets the scale for this process (tests); 0 returns to the configured one. Time stays continuous.
void set_scale(double s);

// Monotonic kernel time in nanoseconds: the host's monotonic clock times the scale, so processes
// running at the same scale agree.
uint64_t now_ns();
// Wall time as Windows counts it: 100 ns units since 1601-01-01 UTC, advancing at the scale.
int64_t system_time_100ns();

// Real time that kernel_ns of kernel time take now.
std::chrono::nanoseconds to_real(int64_t kernel_ns);
// The steady_clock instant when the kernel clock reads kernel_deadline_ns (for timed waits).
std::chrono::steady_clock::time_point real_deadline(uint64_t kernel_deadline_ns);

// Sleeps for kernel_ns of kernel time.
void sleep_ns(int64_t kernel_ns);

}  // namespace qor::base::clock
