// The one wrapper every exported function runs its body in, so that no exception leaves an export.
#pragma once

#include <new>
#include <utility>

namespace qor {

enum class Failure { out_of_memory, other };

// Runs body(); when it throws, tells `report` which kind of failure it was and returns fail_value.
template <class R, class F, class Report>
R guarded(R fail_value, F&& body, Report&& report) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc&) {
        report(Failure::out_of_memory);
    } catch (...) {
        report(Failure::other);
    }
    return fail_value;
}

template <class R, class F>
R guarded(R fail_value, F&& body) noexcept {
    return guarded(fail_value, std::forward<F>(body), [](Failure) noexcept {});
}

}  // namespace qor
