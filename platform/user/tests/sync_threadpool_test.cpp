/*
 * Checks registered waits: a callback that runs on another thread when an object is signalled or a
 * timeout passes, and the ways of cancelling it. A test hands a Probe to the registration as
 * context, the callback records what happened there, and the test polls it until a deadline.
 * Probes live on the test's stack, so callbacks have to be finished with one before the test
 * returns; blocking unregistration is the usual way to ensure that.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "sync_test_util.h"

namespace {

using qor::test::ms_since;
using Clock = std::chrono::steady_clock;

// Shared between a test and its callback. Fields the callback writes are atomic; hold_ms and
// wait_handle are plain because they are filled in before the event that starts the callback is
// set.
struct Probe {
    std::atomic<int> fired{0};
    std::atomic<int> timed_out{0};
    std::atomic<bool> in_callback{false};
    std::atomic<bool> finished{false};
    DWORD hold_ms = 0;
    HANDLE wait_handle = nullptr;
    // Starts at -1, which is neither TRUE nor FALSE, so a callback that did not store its result
    // cannot be taken for one that got FALSE.
    std::atomic<BOOL> unregister_result{-1};
    std::atomic<DWORD> unregister_error{0};
};

// The flag tells why it runs: TRUE for an elapsed timeout, FALSE for a signalled object, counted
// apart. The count goes up after the optional sleep and before finished is set, so a test that
// sees finished also sees the count.
VOID CALLBACK count_fires(PVOID ctx, BOOLEAN timer_or_wait_fired) {
    auto* p = static_cast<Probe*>(ctx);
    p->in_callback = true;
    if (p->hold_ms) Sleep(p->hold_ms);
    if (timer_or_wait_fired)
        ++p->timed_out;
    else
        ++p->fired;
    p->finished = true;
    p->in_callback = false;
}

// The service's stop reporter: unregisters its own wait from inside the callback.
VOID CALLBACK unregister_self(PVOID ctx, BOOLEAN) {
    auto* p = static_cast<Probe*>(ctx);
    SetLastError(0);
    p->unregister_result = UnregisterWait(p->wait_handle);
    p->unregister_error = GetLastError();
    ++p->fired;
}

// Polls every millisecond and reads the counter once more at the end, so an increment that lands
// right at the deadline still counts.
bool wait_until(const std::atomic<int>& v, int at_least, double ms = 3000) {
    auto t0 = Clock::now();
    while (v.load() < at_least && ms_since(t0) < ms) Sleep(1);
    return v.load() >= at_least;
}

// Registers a once-only wait on manual event `ev` whose callback takes 150 ms, sets the event and
// returns once the callback runs (nullptr if it never started).
HANDLE start_slow_callback(HANDLE ev, Probe* p) {
    p->hold_ms = 150;
    HANDLE wait = nullptr;
    if (!RegisterWaitForSingleObject(&wait, ev, count_fires, p, INFINITE, WT_EXECUTEONLYONCE)) return nullptr;
    SetEvent(ev);
    auto t0 = Clock::now();
    while (!p->in_callback && !p->finished && ms_since(t0) < 3000) Sleep(1);
    // Null also when the callback has already ended, because the callers need one that is still
    // inside its 150 ms sleep.
    return p->in_callback ? wait : nullptr;
}

class ThreadPool : public ::testing::Test {
protected:
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
};

// Sets an auto event three times. The default flag gives one callback per set; the once-only flag
// gives one in total, with or without running in the wait thread.
TEST_F(ThreadPool, FlagsDecideOnceOrEveryTime) {
    struct Case {
        const char* name;
        ULONG flags;
        int expected_after_three_sets;
    };
    const Case cases[] = {
        {"default", WT_EXECUTEDEFAULT, 3},
        {"only once", WT_EXECUTEONLYONCE, 1},
        {"in wait thread, only once", WT_EXECUTEINWAITTHREAD | WT_EXECUTEONLYONCE, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE wait = nullptr;
        ASSERT_TRUE(RegisterWaitForSingleObject(&wait, ev, count_fires, &p, INFINITE, c.flags));
        ASSERT_NE(wait, nullptr);
        for (int i = 1; i <= 3; ++i) {
            SetEvent(ev);
            if (i <= c.expected_after_three_sets) {
                // Waiting for the callback before the next set keeps two sets from merging into
                // one, which would leave the count below 3.
                ASSERT_TRUE(wait_until(p.fired, i));
            } else {
                // Past the expected count there is nothing to wait for, so this leaves time for an
                // unwanted callback to show up. For a once-only wait that covers the second and
                // third sets.
                Sleep(30);
            }
        }
        EXPECT_EQ(p.fired.load(), c.expected_after_three_sets);
        EXPECT_EQ(p.timed_out.load(), 0);
        // INVALID_HANDLE_VALUE makes the call block until running callbacks are done, so none can
        // touch the Probe after this round ends.
        EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
        CloseHandle(ev);
    }
}

TEST_F(ThreadPool, FiniteTimeoutFiresWithTimerFlag) {
    Probe p;
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE wait = nullptr;
    auto t0 = Clock::now();
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, ev, count_fires, &p, 40, WT_EXECUTEONLYONCE));
    ASSERT_TRUE(wait_until(p.timed_out, 1));
    EXPECT_GE(ms_since(t0), 39.0);
    // Long enough for two more 40 ms timeouts, so a once-only wait that wrongly restarted would
    // raise the count.
    Sleep(100);
    EXPECT_EQ(p.timed_out.load(), 1);
    EXPECT_EQ(p.fired.load(), 0);
    UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    CloseHandle(ev);
}

TEST_F(ThreadPool, BlockingUnregisterWaitsForTheRunningCallback) {
    Probe p;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE wait = start_slow_callback(ev, &p);
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
    // The callback was inside its sleep when the unregistration began, so finding it finished here
    // shows that the call really waited.
    EXPECT_TRUE(p.finished.load());
    EXPECT_EQ(p.fired.load(), 1);
    CloseHandle(ev);
}

TEST_F(ThreadPool, NonBlockingUnregisterReportsARunningCallback) {
    Probe p;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE wait = start_slow_callback(ev, &p);
    ASSERT_NE(wait, nullptr);
    // With a completion event: accepted, and the event is set when the callback has returned.
    EXPECT_TRUE(UnregisterWaitEx(wait, done));
    // The callback still has most of its 150 ms to go. Seeing it unfinished proves that passing an
    // event makes the call return at once.
    EXPECT_FALSE(p.finished.load());
    EXPECT_EQ(WaitForSingleObject(done, 3000), WAIT_OBJECT_0);
    EXPECT_TRUE(p.finished.load());
    CloseHandle(done);

    Probe q;
    // The event is manual and still set from the first half; left that way, it would start the
    // callback as soon as the wait is registered.
    ResetEvent(ev);
    wait = start_slow_callback(ev, &q);
    ASSERT_NE(wait, nullptr);
    SetLastError(0xdeadbeef);
    // FALSE with ERROR_IO_PENDING does not mean that nothing happened: the registration is removed
    // while its callback runs on, which is why the second call finds an invalid handle.
    EXPECT_FALSE(UnregisterWait(wait));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(UnregisterWait(wait));  // already gone
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    auto t0 = Clock::now();
    while (!q.finished && ms_since(t0) < 3000) Sleep(1);
    EXPECT_TRUE(q.finished.load());
    CloseHandle(ev);
}

// Cancelling a wait with no callback running must be quick and must leave the event alone. A set
// made afterwards starts no callback and is still there for a direct wait to take.
TEST_F(ThreadPool, UnregisterStopsAnIdleWaitAtOnce) {
    Probe p;
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, ev, count_fires, &p, INFINITE, WT_EXECUTEDEFAULT));
    Sleep(10);
    auto t0 = Clock::now();
    EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
    EXPECT_LT(ms_since(t0), 500.0);
    SetEvent(ev);
    Sleep(30);
    EXPECT_EQ(p.fired.load(), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // the set was not consumed
    CloseHandle(ev);
}

TEST_F(ThreadPool, CallbackMayUnregisterItsOwnWait) {
    Probe p;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The registration stores its handle in the Probe, where the callback will look for it. The
    // event is set afterwards, so the handle is in place by then.
    ASSERT_TRUE(RegisterWaitForSingleObject(&p.wait_handle, ev, unregister_self, &p, INFINITE, WT_EXECUTEDEFAULT));
    SetEvent(ev);  // manual reset: without the unregistration it would fire again and again
    ASSERT_TRUE(wait_until(p.fired, 1));
    Sleep(30);
    EXPECT_EQ(p.fired.load(), 1);
    EXPECT_FALSE(p.unregister_result.load());  // its own callback was running
    EXPECT_EQ(p.unregister_error.load(), DWORD(ERROR_IO_PENDING));
    CloseHandle(ev);
}

DWORD WINAPI nap(LPVOID) {
    Sleep(30);
    return 0;
}

// Thread handles and mutexes can be waited on like events. A thread signals by ending; the mutex
// stays held by the test, so its registered wait has to be cancelled while still pending.
TEST_F(ThreadPool, WaitsOnThreadsAndMutexes) {
    Probe p;
    HANDLE t = CreateThread(nullptr, 0, nap, nullptr, 0, nullptr);
    HANDLE wait = nullptr;
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, t, count_fires, &p, INFINITE, WT_EXECUTEONLYONCE));
    EXPECT_TRUE(wait_until(p.fired, 1));
    EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
    CloseHandle(t);

    // A mutex cannot be woken early; unregistering still ends its wait promptly.
    Probe q;
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, m, count_fires, &q, INFINITE, WT_EXECUTEONLYONCE));
    Sleep(30);
    auto t0 = Clock::now();
    EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
    EXPECT_LT(ms_since(t0), 500.0);
    EXPECT_EQ(q.fired.load(), 0);
    EXPECT_TRUE(ReleaseMutex(m));
    // The cancelled wait must not take the mutex after we let it go.
    Sleep(40);
    std::atomic<DWORD> r{0};
    // Another thread does the check: had the cancelled wait taken the mutex, this attempt would
    // time out.
    std::thread([&] {
        r = WaitForSingleObject(m, 0);
        ReleaseMutex(m);
    }).join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST_F(ThreadPool, RegistrationErrors) {
    Probe p;
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // A recognisable value in the output variable shows that a failed registration does not write
    // to it.
    HANDLE wait = reinterpret_cast<HANDLE>(uintptr_t(0xdeadbeef));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(RegisterWaitForSingleObject(&wait, nullptr, count_fires, &p, INFINITE, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(wait, reinterpret_cast<HANDLE>(uintptr_t(0xdeadbeef)));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(RegisterWaitForSingleObject(&wait, ev, nullptr, &p, INFINITE, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(RegisterWaitForSingleObject(nullptr, ev, count_fires, &p, INFINITE, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(UnregisterWaitEx(ev, nullptr));  // an event is not a wait registration
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // and it is left alone
    CloseHandle(ev);
}

}  // namespace
