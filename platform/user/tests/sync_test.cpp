/*
 * Exercises the Win32 event, mutex, wait, thread and clock calls through their public functions
 * and checks return values and last-error codes. Tests run under a temporary root, and named
 * objects live in shared memory whose name depends on that root, so one name under two roots means
 * two objects. A few tests look below the API, at the shared memory segment or at the mutex object
 * behind a handle. Mutexes belong to threads, so whether one is held has to be probed from a
 * second thread. Handles are closed at the end of a test or loop pass, because an open handle
 * keeps a named object and its state alive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "named_mutex.h"
#include "sync_objects.h"
#include "sync_test_util.h"

namespace {

using qor::test::ms_since;
using Clock = std::chrono::steady_clock;

// GoogleTest builds a new fixture for each test, so a name used in one test cannot meet an object
// created under another test's root.
class Sync : public ::testing::Test {
protected:
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
};

// ---- Events

struct EventCase {
    const char* name;
    BOOL manual;
    BOOL initial;
    std::vector<DWORD> waits;  // results of successive zero-time waits
};

// Unnamed events and named ones (shared memory) must behave alike.
const char* const kEventNames[] = {nullptr, "Global\\sync-event"};

// The named pass reuses one name for four different event kinds. That works only because each case
// closes its sole handle, which removes the object. With a handle still open, the next create
// would open the old event and keep its type and state.
TEST_F(Sync, EventResetModesAndInitialState) {
    const EventCase cases[] = {
        {"auto, set", FALSE, TRUE, {WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT}},
        {"auto, clear", FALSE, FALSE, {WAIT_TIMEOUT, WAIT_TIMEOUT}},
        {"manual, set", TRUE, TRUE, {WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0}},
        {"manual, clear", TRUE, FALSE, {WAIT_TIMEOUT, WAIT_TIMEOUT}},
    };
    for (const char* name : kEventNames) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (name ? ", named" : ", unnamed"));
            HANDLE ev = CreateEventA(nullptr, c.manual, c.initial, name);
            ASSERT_NE(ev, nullptr);
            // A zero-time wait polls the state, and a successful one also consumes an auto event's
            // signal. For "auto, set" the first wait returns WAIT_OBJECT_0 and clears the event,
            // so the next two time out.
            for (DWORD expected : c.waits) EXPECT_EQ(WaitForSingleObject(ev, 0), expected);
            EXPECT_TRUE(CloseHandle(ev));
        }
    }
}

TEST_F(Sync, SetAndResetDriveTheState) {
    for (const char* name : kEventNames) {
        for (BOOL manual : {FALSE, TRUE}) {
            SCOPED_TRACE(std::string(manual ? "manual" : "auto") + (name ? ", named" : ", unnamed"));
            HANDLE ev = CreateEventA(nullptr, manual, FALSE, name);
            ASSERT_NE(ev, nullptr);
            EXPECT_TRUE(SetEvent(ev));
            EXPECT_TRUE(SetEvent(ev));  // setting twice still releases once for an auto event
            EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
            // The second wait tells the two kinds apart: a manual event is still set, while the
            // first wait already used up the auto event's signal.
            EXPECT_EQ(WaitForSingleObject(ev, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
            EXPECT_TRUE(SetEvent(ev));
            EXPECT_TRUE(ResetEvent(ev));
            EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
            CloseHandle(ev);
        }
    }
}

// Three threads wait on one auto event, and the count of successful waits shows how many threads
// each set lets through.
TEST_F(Sync, AutoEventReleasesOneWaiterPerSet) {
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // The limit of two seconds turns a lost wake-up into a wrong count at the end instead
            // of a test that hangs in join.
            if (WaitForSingleObject(ev, 2000) == WAIT_OBJECT_0) ++woken;
        });
    // This may run before any thread has reached its wait. The event then stays set until the
    // first waiter arrives and takes it.
    SetEvent(ev);
    auto t0 = Clock::now();
    while (woken.load() < 1 && ms_since(t0) < 2000) Sleep(1);
    // The loop above ends as soon as one thread has woken. The extra pause gives a wrongly
    // released second thread time to show up in the count.
    Sleep(30);
    EXPECT_EQ(woken.load(), 1);
    SetEvent(ev);
    SetEvent(ev);  // may coalesce with the previous set if no waiter took it yet
    Sleep(30);
    // The total is three either way. If the two sets above merged, they woke one thread and this
    // one wakes the last; if they did not, both remaining threads are already through and this set
    // finds no waiter.
    SetEvent(ev);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    CloseHandle(ev);
}

TEST_F(Sync, EventCallsRejectBadHandles) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    // Three ways to be invalid: null, a number that no create call here returned, and a live
    // handle to the wrong kind of object.
    for (HANDLE h : {HANDLE(nullptr), HANDLE(uintptr_t(0x7770)), mutex}) {
        // The last error is preset to a value the call is not expected to produce, so a call that
        // fails without setting it cannot pass on a leftover code. The other tests use the same
        // marker.
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(ResetEvent(h));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    CloseHandle(mutex);
}

TEST_F(Sync, NamedEventIsOneObjectPerName) {
    SetLastError(0xdeadbeef);
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Global\\sync-ev");
    ASSERT_NE(a, nullptr);
    // A create that makes a new object must also reset the last error to ERROR_SUCCESS, since that
    // code is how a caller tells a new object from an existing one.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    // The existing object keeps its type and state: this one stays manual and clear.
    HANDLE b = CreateEventA(nullptr, FALSE, TRUE, "Local\\sync-ev");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    HANDLE c = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, "sync-ev");
    ASSERT_NE(c, nullptr);
    // The create behind b asked for an initially set event. The timeout shows that this request
    // was ignored for the existing object.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    std::thread setter([&] {
        Sleep(30);
        SetEvent(c);
    });
    EXPECT_EQ(WaitForSingleObject(b, 5000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    // A second successful wait after the one through a proves the event is still manual, although
    // b was requested as auto.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    ResetEvent(a);
    auto t0 = Clock::now();
    // The reset went through a and the wait goes through c, so the timeout also shows that the
    // handles share one state.
    EXPECT_EQ(WaitForSingleObject(c, 80), WAIT_TIMEOUT);
    EXPECT_GE(ms_since(t0), 79.0);
    for (HANDLE h : {a, b, c}) CloseHandle(h);
    // With all three handles closed the segment must be gone. The lookup takes the bare name,
    // which the Global and Local forms above also lead to.
    EXPECT_FALSE(qor::test::shm_exists(qor::win::shm_name_for("sync-ev")));
}

// Events and mutexes share one set of names. Using a name that belongs to the other kind gives
// ERROR_INVALID_HANDLE, whereas a name nobody holds gives ERROR_FILE_NOT_FOUND.
TEST_F(Sync, NamedEventAndMutexNamesClash) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\sync-clash");
    ASSERT_NE(m, nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\sync-clash"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\sync-missing"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Global\\sync-ev2");
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Global\\sync-ev2"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReleaseMutex(ev));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(ev);
    CloseHandle(m);
}

// ---- Waits

TEST_F(Sync, FiniteWaitTimesOutInAboutItsTime) {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (DWORD ms : {50u, 120u}) {
        auto t0 = Clock::now();
        EXPECT_EQ(WaitForSingleObject(ev, ms), WAIT_TIMEOUT);
        double took = ms_since(t0);
        // A wait may come back up to 1 ms early by this clock, so 50 ms must take at least 49. The
        // upper bound leaves a full second for a busy machine.
        EXPECT_GE(took, ms - 1.0);
        EXPECT_LT(took, ms + 1000.0);
    }
    CloseHandle(ev);
}

TEST_F(Sync, InfiniteWaitEndsWhenSignalled) {
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread setter([&] {
        Sleep(30);
        SetEvent(ev);
    });
    EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(ev);
}

TEST_F(Sync, WaitOnBadHandlesFails) {
    // The event is created set, so if the closed handle still reached it the wait would return
    // WAIT_OBJECT_0 instead of WAIT_FAILED.
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(ev));
    for (HANDLE h : {HANDLE(nullptr), HANDLE(uintptr_t(0x7770)), ev}) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

// A thread waiting for its own end, or that of its process, could not finish. A zero wait simply
// times out, while an infinite one must be refused with ERROR_INVALID_PARAMETER instead of
// hanging.
TEST_F(Sync, WaitOnOwnProcessOrThreadNeverSucceeds) {
    for (HANDLE h : {GetCurrentProcess(), GetCurrentThread()}) {
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
        SetLastError(0xdeadbeef);
        EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
}

// ---- Unnamed mutexes

TEST_F(Sync, MutexIsRecursiveForItsOwner) {
    // Creating the mutex with initial ownership counts as the first acquisition, and the two waits
    // below bring the count to three.
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    // Three acquisitions (one initial): three releases, then it is no longer ours.
    std::atomic<DWORD> other{0xdeadbeef};
    for (int i = 0; i < 3; ++i) {
        // The probe needs its own thread, because a wait from the owner would succeed recursively.
        // It runs before each release, so it must time out after 0, 1 and 2 releases.
        std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
        EXPECT_EQ(other.load(), WAIT_TIMEOUT) << "after " << i << " releases";
        EXPECT_TRUE(ReleaseMutex(m));
    }
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
    // The mutex is now free, so another thread can take it. It releases before ending, as
    // otherwise the mutex would be left owned by a dead thread.
    std::thread([&] {
        other = WaitForSingleObject(m, 0);
        ReleaseMutex(m);
    }).join();
    EXPECT_EQ(other.load(), WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST_F(Sync, ReleaseByNonOwnerFails) {
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    std::atomic<BOOL> released{TRUE};
    std::atomic<DWORD> error{0};
    // The last error is kept per thread, so it has to be read inside the thread that made the
    // failing call. The starting values TRUE and 0 would fail the checks if the thread stored
    // nothing.
    std::thread([&] {
        SetLastError(0xdeadbeef);
        released = ReleaseMutex(m);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(released.load());
    EXPECT_EQ(error.load(), DWORD(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(m));  // still ours
    CloseHandle(m);
}

TEST_F(Sync, ReleaseMutexRejectsOtherObjects) {
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    for (HANDLE h : {HANDLE(nullptr), ev, GetCurrentThread()}) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(ReleaseMutex(h));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    CloseHandle(ev);
}

TEST_F(Sync, MutexHeldByAnotherThreadTimesOut) {
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Two events fix the order: taken announces that the mutex is held, and done allows its
    // release. Without taken, the main thread could win the mutex first and the timeouts below
    // would not happen.
    std::thread holder([&] {
        WaitForSingleObject(m, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(m);
    });
    ASSERT_EQ(WaitForSingleObject(taken, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);
    double took = ms_since(t0);
    EXPECT_GE(took, 99.0);
    EXPECT_LT(took, 1100.0);
    SetEvent(done);
    // The holder releases some time after done is set, so this wait needs a time limit instead of
    // a poll. Succeeding also proves that the earlier timeouts left the mutex usable.
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    holder.join();
    for (HANDLE h : {m, taken, done}) CloseHandle(h);
}

// Takes the mutex and ends without releasing it, which is what makes it abandoned. The exit code
// is 7 only if the wait succeeded, so the caller can tell that the thread really was the owner.
DWORD WINAPI take_and_exit(LPVOID m) {
    return WaitForSingleObject(static_cast<HANDLE>(m), INFINITE) == WAIT_OBJECT_0 ? 7 : 1;
}

TEST_F(Sync, MutexOfADeadThreadIsAbandoned) {
    for (const char* name : {static_cast<const char*>(nullptr), "Local\\sync-abandon"}) {
        SCOPED_TRACE(name ? name : "unnamed");
        HANDLE m = CreateMutexA(nullptr, FALSE, name);
        ASSERT_NE(m, nullptr);
        // This goes past the API to the mutex object itself to ask whether an owner's death can be
        // detected at all. Where it cannot, the wait below would not report WAIT_ABANDONED, so the
        // test is skipped.
        auto obj = qor::win::lookup_handle_as<qor::win::Mutex>(m);
        if (!obj->robust()) GTEST_SKIP() << "no robust futexes here (qemu-user)";
        HANDLE t = CreateThread(nullptr, 0, take_and_exit, m, 0, nullptr);
        // The thread has to be finished before the mutex is tried, because the mutex counts as
        // abandoned only once its owner has ended.
        ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 7u);
        EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
        // The waiter owns it now, normally.
        EXPECT_TRUE(ReleaseMutex(m));
        // Abandonment is reported once. After the new owner's release the mutex is ordinary again,
        // so this returns WAIT_OBJECT_0.
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m));
        CloseHandle(t);
        CloseHandle(m);
    }
}

// Waits and releases find a mutex without the handle table's lock; a close from another thread
// must still end their use cleanly (the sanitizers see any use of a freed object). Named, so that
// a thread left owning it keeps the lock's memory reachable rather than leaked by design.
TEST_F(Sync, MutexClosedWhileOtherThreadsUseIt) {
    for (const char* name : {"Global\\sync-closed-in-use-1", "Global\\sync-closed-in-use-2"}) {
        SCOPED_TRACE(name);
        HANDLE m = CreateMutexA(nullptr, FALSE, name);
        ASSERT_NE(m, nullptr);
        constexpr int kThreads = 3;
        std::atomic<int> warmed{0};
        // Sized before the threads start, so each thread writes its own element and the vector
        // never reallocates under them. The main thread reads the elements only after the joins.
        std::vector<DWORD> last_error(kThreads, 0);
        std::vector<std::thread> users;
        for (int i = 0; i < kThreads; ++i)
            users.emplace_back([&, i] {
                for (long n = 0;; ++n) {
                    // True exactly once per thread, so warmed reaches kThreads only when all
                    // threads are well into their loops and the close lands amid real use.
                    if (n == 1000) ++warmed;
                    DWORD r = WaitForSingleObject(m, 0);
                    if (r == WAIT_FAILED) break;
                    // A timeout only means another thread holds the mutex, and the loop goes on.
                    // If the close falls between a successful wait and this release, the release
                    // fails and the thread ends still owning the mutex.
                    if ((r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) && !ReleaseMutex(m)) break;
                }
                // Both ways out of the loop follow a failed call on the closed handle, so the last
                // error must be read here, in this thread, before anything else can change it.
                last_error[i] = GetLastError();
            });
        while (warmed.load() < kThreads) std::this_thread::yield();
        EXPECT_TRUE(CloseHandle(m));
        for (auto& t : users) t.join();
        for (int i = 0; i < kThreads; ++i) EXPECT_EQ(last_error[i], DWORD(ERROR_INVALID_HANDLE)) << "thread " << i;
    }
}

// Threads that used a mutex end, new threads take their place (often in the same memory), and
// closing the mutex still walks only live threads: a dead thread's record left behind would hang
// or corrupt the close.
TEST_F(Sync, MutexClosedAfterItsUsersEnded) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\sync-users-ended");
    ASSERT_NE(m, nullptr);
    // Twenty generations of three threads with 100 rounds each give 6000 acquisitions of the same
    // mutex, which stays open throughout.
    for (int generation = 0; generation < 20; ++generation) {
        std::vector<std::thread> users;
        for (int i = 0; i < 3; ++i)
            users.emplace_back([m] {
                for (int n = 0; n < 100; ++n) {
                    // Threads compete here, so the wait is unlimited. Each one releases before it
                    // ends, so WAIT_ABANDONED would be wrong.
                    ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
                    ASSERT_TRUE(ReleaseMutex(m));
                }
            });
        for (auto& t : users) t.join();
        // Closing a second mutex right after the joins runs the close path in every generation,
        // while the records of the ended threads would still matter if any had been left behind.
        HANDLE other = CreateMutexA(nullptr, FALSE, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(other));
        EXPECT_TRUE(CloseHandle(other));
    }
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(CloseHandle(m));
}

// ---- Named mutexes

TEST_F(Sync, SecondCreateOpensTheSameObject) {
    SetLastError(0xdeadbeef);
    HANDLE a = CreateMutexA(nullptr, TRUE, "Global\\sync-same");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE b = CreateMutexA(nullptr, FALSE, "Global\\sync-same");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // Ownership taken through one handle is released through the other.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(b));
    // Initial ownership through a and the wait through b make two acquisitions of one object. The
    // release through b and this one undo both, so a third must fail with ERROR_NOT_OWNER.
    EXPECT_TRUE(ReleaseMutex(a));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReleaseMutex(a));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(Sync, GlobalLocalAndBareNamesAreOneObject) {
    HANDLE g = CreateMutexA(nullptr, TRUE, "Global\\sync-ns");
    ASSERT_NE(g, nullptr);
    // The lower-case alias shows that the prefix is matched without regard to case, unlike the
    // name after it, which is checked further down.
    for (const char* alias : {"Local\\sync-ns", "sync-ns", "global\\sync-ns"}) {
        SCOPED_TRACE(alias);
        SetLastError(0xdeadbeef);
        HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, alias);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        std::atomic<DWORD> r{0};
        // This thread owns the mutex and would get in recursively, so only another thread can show
        // that the alias reaches the held object.
        std::thread([&] { r = WaitForSingleObject(h, 0); }).join();
        EXPECT_EQ(r.load(), WAIT_TIMEOUT);  // held by us through g
        CloseHandle(h);
    }
    // Names are case sensitive, as on Windows.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Global\\SYNC-NS"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    ReleaseMutex(g);
    CloseHandle(g);
}

TEST_F(Sync, OpenMutexErrors) {
    struct Case {
        const char* name;
        DWORD error;
    };
    // One character over the limit: MAX_PATH is 260, so this is 261 long. The string must outlive
    // the table, which stores only its pointer.
    std::string too_long(MAX_PATH + 1, 'x');
    // Names fail in distinct ways: a prefix with nothing after it is an invalid name, while a
    // further backslash after the prefix is treated as a path that does not exist.
    const Case cases[] = {
        {"Global\\sync-missing", ERROR_FILE_NOT_FOUND},
        {nullptr, ERROR_INVALID_PARAMETER},
        {"", ERROR_INVALID_PARAMETER},
        {"Global\\", ERROR_INVALID_NAME},
        {"Global\\a\\b", ERROR_PATH_NOT_FOUND},
        {too_long.c_str(), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        SetLastError(0xdeadbeef);
        EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(Sync, LastCloseRemovesTheSharedObject) {
    std::string shm = qor::win::shm_name_for("sync-gone");
    HANDLE a = CreateMutexA(nullptr, FALSE, "Global\\sync-gone");
    HANDLE b = OpenMutexA(SYNCHRONIZE, FALSE, "sync-gone");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(qor::test::shm_exists(shm));
    CloseHandle(a);
    // The handle b still refers to the object, so closing the creator's handle must not remove the
    // segment. Only the close of b does.
    EXPECT_TRUE(qor::test::shm_exists(shm));
    CloseHandle(b);
    EXPECT_FALSE(qor::test::shm_exists(shm));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "sync-gone"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Sync, TwoRootsNeverShareANamedMutex) {
    HANDLE a = CreateMutexA(nullptr, TRUE, "Global\\sync-roots");
    ASSERT_NE(a, nullptr);
    {
        // Constructing this root makes it the current one, so the same mutex name now leads to a
        // different segment and the create reports a new object.
        qortest::TempRoot other{qortest::TempRoot::Folders::bare};
        SetLastError(0xdeadbeef);
        HANDLE b = CreateMutexA(nullptr, FALSE, "Global\\sync-roots");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        std::atomic<DWORD> r{0};
        // If b were the same mutex as a, this thread would own it and its wait would succeed
        // anyway. Another thread gets WAIT_OBJECT_0 only if the two are separate.
        std::thread([&] {
            r = WaitForSingleObject(b, 0);
            ReleaseMutex(b);
        }).join();
        EXPECT_EQ(r.load(), WAIT_OBJECT_0);
        CloseHandle(b);
    }
    // The inner root took over as the current one and its scope has ended, so the fixture's root
    // is made current again before a is released and closed.
    qor::base::set_root(root.path());
    ReleaseMutex(a);
    CloseHandle(a);
}

TEST_F(Sync, SecurityDescriptorWithNullDaclOpensToTheRootsProcessesOnly) {
    SECURITY_DESCRIPTOR sd;
    // Filling the structure with a nonzero pattern makes sure that the null Dacl and zero Control
    // checked below were written by the call.
    memset(&sd, 0xcc, sizeof sd);
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(sd.Dacl, nullptr);
    EXPECT_EQ(sd.Control, 0);
    // A DACL that is present but null grants everyone access on Windows. Here the segments must
    // still get mode 0600, the same as the mutex created without a descriptor.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    EXPECT_EQ(sd.Control & SE_DACL_PRESENT, SE_DACL_PRESENT);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
    const mode_t old_mask = umask(0);  // an open umask must not open the segments either
    HANDLE everyone = CreateMutexA(&sa, FALSE, "Global\\sync-open");
    HANDLE owner_only = CreateMutexA(nullptr, FALSE, "Global\\sync-closed");
    HANDLE event = CreateEventA(&sa, TRUE, FALSE, "Global\\sync-open-event");
    // The umask applies to the whole process, so it is restored before the assertions, any of
    // which could leave the test early.
    umask(old_mask);
    ASSERT_NE(everyone, nullptr);
    ASSERT_NE(owner_only, nullptr);
    ASSERT_NE(event, nullptr);
    for (const char* name : {"sync-open", "sync-closed", "sync-open-event"}) {
        const std::string shm = qor::win::shm_name_for(name);
        struct stat st;
        ASSERT_EQ(stat(("/dev/shm" + shm).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        // Another process of the root's account opens it; another account can neither change nor
        // read it (becoming another account needs the superuser).
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit code: 2 when its own account cannot open the segment,
        // 3 when it cannot switch account, 1 when the other account is not refused with EACCES. It
        // leaves with _exit so that it runs none of the parent's cleanup.
        if (child == 0) {
            if (shm_open(shm.c_str(), O_RDWR, 0) < 0) _exit(2);
            if (geteuid() != 0) _exit(0);
            // The group has to change first, because after setuid gives up the superuser the
            // process may no longer change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            _exit(shm_open(shm.c_str(), O_RDONLY, 0) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    }
    CloseHandle(everyone);
    CloseHandle(owner_only);
    CloseHandle(event);
}

TEST_F(Sync, SecurityDescriptorErrors) {
    SECURITY_DESCRIPTOR sd;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SECURITY_DESCR));
    EXPECT_FALSE(InitializeSecurityDescriptor(nullptr, SECURITY_DESCRIPTOR_REVISION));
    memset(&sd, 0, sizeof sd);  // never initialized: revision 0
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SECURITY_DESCR));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    SetLastError(0xdeadbeef);
    // The descriptor still has revision 0, and the create must fail on it instead of ignoring it
    // and making a mutex with default access.
    EXPECT_EQ(CreateMutexA(&sa, FALSE, "Global\\sync-badsd"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SECURITY_DESCR));
}

TEST_F(Sync, ClosingAHeldNamedMutexKeepsItHeld) {
    // Windows keeps a mutex owned after its last handle closes; others see it abandoned only
    // when the owner ends.
    HANDLE a = CreateMutexA(nullptr, TRUE, "Global\\sync-held");
    ASSERT_NE(a, nullptr);
    HANDLE b = CreateMutexA(nullptr, FALSE, "Global\\sync-held");
    CloseHandle(a);
    std::atomic<DWORD> r{0};
    std::thread([&] { r = WaitForSingleObject(b, 0); }).join();
    EXPECT_EQ(r.load(), WAIT_TIMEOUT);
    // Ownership belongs to the thread, not to the handle it was taken through, so it can be given
    // up through b after a is closed.
    EXPECT_TRUE(ReleaseMutex(b));
    CloseHandle(b);
}

// ---- Threads

DWORD WINAPI report_id(LPVOID out) {
    *static_cast<DWORD*>(out) = GetCurrentThreadId();
    // Keeps the thread running for a moment so that the creator can still see STILL_ACTIVE as its
    // exit code.
    Sleep(20);
    return 0x1234;
}

TEST_F(Sync, ThreadHandleIsWaitableAndKeepsItsExitCode) {
    DWORD seen = 0, id = 0xdeadbeef, code = 0xdeadbeef;
    HANDLE t = CreateThread(nullptr, 64 * 1024, report_id, &seen, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    // Reading seen is sound only after the wait, when the thread has finished writing to this
    // function's local variable.
    EXPECT_EQ(seen, id);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0x1234u);
    EXPECT_TRUE(CloseHandle(t));
}

TEST_F(Sync, CreateThreadAndExitCodeErrors) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    DWORD seen = 0;
    SetLastError(0xdeadbeef);
    // Suspended creation is refused outright. Accepting the flag and starting the thread anyway
    // would run it before the caller expected.
    EXPECT_EQ(CreateThread(nullptr, 0, report_id, &seen, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    DWORD code = 0xdeadbeef;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetExitCodeThread(ev, &code));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // A failed call must leave the output alone, so the preset value is still there.
    EXPECT_EQ(code, 0xdeadbeefu);
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    CloseHandle(ev);
}

TEST_F(Sync, PseudoHandlesAndIds) {
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(intptr_t(-1)));
    EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(intptr_t(-2)));
    EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, GetCurrentThreadId());
    EXPECT_NE(other, 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
}

// ---- Time

TEST_F(Sync, SleepAndTickCountAgree) {
    // The tick count is bounded by the real time of the same span (under emulation the calls
    // around Sleep take measurable time of their own).
    auto span0 = Clock::now();
    ULONGLONG t0 = GetTickCount64();
    LARGE_INTEGER c0, c1, f;
    // Starts at zero so that a call that succeeds without storing a frequency is caught before the
    // division below.
    f.QuadPart = 0;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    ASSERT_GT(f.QuadPart, 0);
    // The counter is read just outside the steady-clock pair, so its span contains the measured
    // one and may be slightly longer. That is why the upper bound is took plus 2 ms.
    ASSERT_TRUE(QueryPerformanceCounter(&c0));
    auto w0 = Clock::now();
    Sleep(60);
    double took = ms_since(w0);
    ASSERT_TRUE(QueryPerformanceCounter(&c1));
    ULONGLONG ticks = GetTickCount64() - t0;
    double span = ms_since(span0);
    EXPECT_GE(took, 59.0);
    EXPECT_GE(ticks, 59u);
    // The tick readings lie inside the span0 interval, so they cannot exceed it by more than
    // rounding. A span of 60.9 ms is cut to 60, which allows at most 62 ticks.
    EXPECT_LE(ticks, ULONGLONG(span) + 2);
    // Converts counts to milliseconds: at 10,000,000 counts per second, 600,000 counts are 60 ms.
    double perf_ms = double(c1.QuadPart - c0.QuadPart) * 1000.0 / double(f.QuadPart);
    EXPECT_GE(perf_ms, 59.0);
    EXPECT_LE(perf_ms, took + 2.0);
    // The 32-bit count is the low half of the 64-bit one and wraps after about 49.7 days, hence
    // the cast.
    EXPECT_EQ(GetTickCount(), DWORD(GetTickCount64()));
}

TEST_F(Sync, LocalTimeMatchesTheHostClock) {
    SYSTEMTIME st;
    // A field left unwritten would hold 0xcccc, which is 52428 and outside each range checked
    // below.
    memset(&st, 0xcc, sizeof st);
    time_t before = time(nullptr);
    GetLocalTime(&st);
    struct tm tm;
    localtime_r(&before, &tm);
    EXPECT_EQ(st.wYear, tm.tm_year + 1900);
    // The C library counts months from 0 and years from 1900, while SYSTEMTIME holds the calendar
    // numbers. Smaller fields are only checked for range, since the clock moves on between the two
    // readings.
    EXPECT_EQ(st.wMonth, tm.tm_mon + 1);
    EXPECT_GE(st.wDay, 1);
    EXPECT_LE(st.wDay, 31);
    EXPECT_LE(st.wDayOfWeek, 6);
    EXPECT_LE(st.wHour, 23);
    EXPECT_LE(st.wMinute, 59);
    EXPECT_LE(st.wSecond, 59);
    EXPECT_LE(st.wMilliseconds, 999);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

}  // namespace
