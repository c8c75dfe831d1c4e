#include "qorbase/clock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "qorbase/ini.h"
#include "qorbase/root.h"

namespace qor::base::clock {
namespace {

using steady = std::chrono::steady_clock;

// Kernel time is kernel_base + (real - real_base) * scale; a scale change rebases so that kernel
// time never jumps or runs backwards (and the system time keeps its wall-clock start).
struct State {
    std::mutex lock;
    bool configured = false;
    std::string config_key;  // what the configured scale was read from
    std::string key_now;     // the same as it is now: kept to be reused
    double scale = 1.0;
    double forced = 0.0;
    steady::time_point real_base;
    uint64_t kernel_base = 0;
    int64_t wall_base_100ns = 0;
};

State& state() {
    static State s;
    return s;
}

double parse_scale(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v) || v <= 0) return 0;
    return v;
}

double configured_scale() {
    if (const char* env = std::getenv("QORPXI_CLOCK_SCALE"); env && *env) {
        if (double v = parse_scale(env)) return v;
    }
    auto r = qor::base::root();
    if (!r) return 1.0;
    std::ifstream in(*r + "/config.ini");
    auto value = qor::base::ini::value(qor::base::ini::parse(in), "kernel", "clock_scale");
    if (value)
        if (double v = parse_scale(*value)) return v;
    return 1.0;
}

uint64_t kernel_at(const State& s, steady::time_point real) {
    auto elapsed = std::chrono::duration<double, std::nano>(real - s.real_base).count();
    if (elapsed < 0) elapsed = 0;
    return s.kernel_base + uint64_t(elapsed * s.scale);
}

// Called with the lock held, on every reading of the clock: built in storage kept from the last.
const std::string& config_key(State& s) {
    const char* env = std::getenv("QORPXI_CLOCK_SCALE");
    s.key_now.assign(env ? env : "");
    s.key_now += '|';
    if (auto root = qor::base::root_view()) s.key_now += *root;
    return s.key_now;
}

// Called with the lock held. A new root or scale setting takes effect at once (tests make a root
// each, in one process); time stays continuous across the change.
void refresh(State& s) {
    if (s.forced > 0) return;
    const std::string& key = config_key(s);
    if (key == s.config_key) return;
    auto now = steady::now();
    s.kernel_base = kernel_at(s, now);
    s.real_base = now;
    s.config_key = key;
    s.scale = configured_scale();
}

// Called with the lock held. Kernel time counts from the monotonic clock's origin, so every copy
// of this code (qorsys, the kernel host, a tool process) reads the same time at the same scale.
void ensure(State& s) {
    if (s.configured) {
        refresh(s);
        return;
    }
    s.config_key = config_key(s);
    s.real_base = steady::time_point{};
    s.kernel_base = 0;
    s.scale = s.forced > 0 ? s.forced : configured_scale();
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    // 1601 to 1970 in 100 ns units.
    int64_t wall_100ns =
        int64_t(116444736000000000LL) + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
    s.wall_base_100ns = wall_100ns - int64_t(kernel_at(s, steady::now()) / 100);
    s.configured = true;
}

}  // namespace

double scale() {
    State& s = state();
    std::lock_guard lock(s.lock);
    ensure(s);
    return s.scale;
}

void set_scale(double v) {
    State& s = state();
    std::lock_guard lock(s.lock);
    ensure(s);
    auto now = steady::now();
    s.kernel_base = kernel_at(s, now);
    s.real_base = now;
    s.forced = (std::isfinite(v) && v > 0) ? v : 0;
    s.scale = s.forced > 0 ? s.forced : configured_scale();
}

uint64_t now_ns() {
    State& s = state();
    std::lock_guard lock(s.lock);
    ensure(s);
    return kernel_at(s, steady::now());
}

int64_t system_time_100ns() {
    State& s = state();
    std::lock_guard lock(s.lock);
    ensure(s);
    return s.wall_base_100ns + int64_t(kernel_at(s, steady::now()) / 100);
}

std::chrono::nanoseconds to_real(int64_t kernel_ns) {
    if (kernel_ns <= 0) return std::chrono::nanoseconds(0);
    double sc = scale();
    return std::chrono::nanoseconds(int64_t(double(kernel_ns) / sc));
}

steady::time_point real_deadline(uint64_t kernel_deadline_ns) {
    State& s = state();
    std::lock_guard lock(s.lock);
    ensure(s);
    double ahead = double(kernel_deadline_ns) - double(s.kernel_base);
    if (ahead <= 0) return s.real_base;
    // Cap far deadlines so time_point arithmetic cannot overflow.
    double real_ns = std::min(ahead / s.scale, 1e17);
    return s.real_base + std::chrono::nanoseconds(int64_t(real_ns));
}

void sleep_ns(int64_t kernel_ns) {
    if (kernel_ns <= 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_until(real_deadline(now_ns() + uint64_t(kernel_ns)));
}

}  // namespace qor::base::clock
