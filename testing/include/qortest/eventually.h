// Polling for conditions that other processes or threads make true: no fixed sleeps in tests.
#pragma once

#include <chrono>
#include <thread>

namespace qortest {

// Polls cond every few milliseconds until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return cond();
}

// Holds for the whole period (polled), for "stays so" checks.
template <class F>
bool throughout(F cond, std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!cond()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace qortest
