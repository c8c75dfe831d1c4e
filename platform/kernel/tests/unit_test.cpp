// The kernel's building blocks on their own: dispatcher objects, pool and lookaside lists, string
// helpers, cancel-safe queues, the event log record format and the kernel clock.
#include <gtest/gtest.h>
#include <ntddk.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "qorkrnl/eventlog_record.h"
#include "qorbase/clock.h"

namespace {

// Copies up to the terminator, so it suits only terminated buffers. The cast treats WCHAR as a
// 16-bit unit, as W does in the other direction.
std::u16string wide(PCWSTR s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }
PCWSTR W(const char16_t* s) { return reinterpret_cast<PCWSTR>(s); }

// Kernel timeouts count units of 100 ns, and a negative value means from now on: 2 ms become
// -20,000. A positive value would be an absolute time.
LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// A zero timeout polls without sleeping. The event starts signalled; the first wait takes that
// signal, so the second finds nothing.
TEST(KernelEvents, SynchronizationEventWakesOneWaitAndResets) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST(KernelEvents, NotificationEventStaysSignalledUntilReset) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // KeSetEvent and KeResetEvent return the state before the call, hence 0 here and 1 at the
    // reset below. Two waits in between both succeed because waiting does not use up a
    // notification event.
    EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeResetEvent(&e), 1);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST(KernelEvents, WaiterIsWokenFromAnotherThread) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    // The future must be kept: a discarded one from std::async blocks in its destructor, and the
    // set below would never be reached. The test holds in either order, since a set that comes
    // before the wait stays until the waiter takes it.
    auto waiter = std::async(std::launch::async,
                             [&] { return KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(waiter.get(), STATUS_SUCCESS);
}

TEST(KernelMutex, IsRecursiveForItsOwnerAndExcludesOthers) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Has to be another thread, because a further wait by the owner would simply succeed. The 1 ms
    // limit turns exclusion into a timeout instead of a hang.
    auto other = std::async(std::launch::async, [&] {
        LARGE_INTEGER t = relative_ms(1);
        return KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &t);
    });
    EXPECT_EQ(other.get(), STATUS_TIMEOUT);
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeReadStateMutex(&m), 0);  // still held once
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    // Ownership belongs to a thread, so the release must happen inside the lambda, on the thread
    // that did the wait.
    auto after = std::async(std::launch::async, [&] {
        NTSTATUS st = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&m, FALSE);
        return st;
    });
    EXPECT_EQ(after.get(), STATUS_SUCCESS);
}

// The stray release comes from a thread that does not hold the mutex. The state stays 0, held,
// until the owner's single release brings it to 1, so the stray call was not counted either.
TEST(KernelMutex, ReleaseByANonOwnerChangesNothing) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    std::thread([&] { KeReleaseMutex(&m, FALSE); }).join();
    EXPECT_EQ(KeReadStateMutex(&m), 0);
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

TEST(KernelSync, FastMutexAndSemaphoreCountTheirHolders) {
    FAST_MUTEX fm;
    ExInitializeFastMutex(&fm);
    ExAcquireFastMutex(&fm);
    // Tried from a second thread, because what matters is that somebody else is kept out. get()
    // waits for the answer, so the mutex is still held while the attempt runs.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return ExTryToAcquireFastMutex(&fm); }).get());
    ExReleaseFastMutex(&fm);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&fm));
    ExReleaseFastMutex(&fm);

    KSEMAPHORE sem;
    KeInitializeSemaphore(&sem, 0, 2);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // The return value is the count before the release. The count goes from 0 to 2, the limit; one
    // more would make 3, so the next call reports 2 and leaves it there.
    EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 2, FALSE), 0);
    EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 2);  // over the limit: refused
    EXPECT_EQ(KeReadStateSemaphore(&sem), 2);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
}

// b sits at index 1 and is the only one signalled, so WaitAny answers STATUS_WAIT_1. WaitAll fails
// until a is set as well. Both are notification events, so the successful waits leave them
// signalled for the next step, and a wait for no objects is refused.
TEST(KernelSync, WaitForMultipleAnyReportsWhichObject) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, TRUE);
    PVOID objects[] = {&a, &b};
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&a, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForMultipleObjects(0, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_INVALID_PARAMETER);
}

// Waits that sleep: the signaller satisfies them and wakes only those it satisfied.
TEST(KernelSync, SignalsSatisfySleepingWaits) {
    auto sleeping = [](PVOID object) {
        return std::async(std::launch::async,
                          [object] { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); });
    };
    // Gives the new threads time to fall asleep in their waits. A thread that came later would
    // find the event already set and would not exercise the waking path.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    // A synchronization event: one set lets one waiter through and is taken by it.
    KEVENT sync;
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    auto first = sleeping(&sync), second = sleeping(&sync);
    settle();
    KeSetEvent(&sync, 0, FALSE);
    // Counts the finished waiters, polling for up to 1000 rounds of 10 ms, and returns as soon as
    // there is at least one. The result 0 means that nobody woke in about ten seconds.
    auto through = [&] {
        for (int i = 0; i < 1000; ++i) {
            int n = (first.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) +
                    (second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready);
            if (n) return n;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    };
    EXPECT_EQ(through(), 1);
    // The first count could be taken before a wrongly woken second waiter has finished, so it is
    // repeated after a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(through(), 1);
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    // The second set frees whichever waiter is left, so both get() calls return whatever the order
    // in which the threads woke.
    KeSetEvent(&sync, 0, FALSE);
    EXPECT_EQ(first.get(), STATUS_SUCCESS);
    EXPECT_EQ(second.get(), STATUS_SUCCESS);
    // A notification event lets every waiter through and stays set.
    KEVENT all;
    KeInitializeEvent(&all, NotificationEvent, FALSE);
    auto a = sleeping(&all), b = sleeping(&all);
    settle();
    KeSetEvent(&all, 0, FALSE);
    EXPECT_EQ(a.get(), STATUS_SUCCESS);
    EXPECT_EQ(b.get(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&all), 1);
    // A wait for all objects ends only when the last one is signalled, and takes them all.
    KEVENT x, y;
    KeInitializeEvent(&x, SynchronizationEvent, FALSE);
    KeInitializeEvent(&y, SynchronizationEvent, FALSE);
    PVOID both[] = {&x, &y};
    auto waits_all = std::async(std::launch::async, [&] {
        return KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    settle();
    KeSetEvent(&x, 0, FALSE);
    // With x set and y not, the wait must still be asleep after 50 ms.
    EXPECT_EQ(waits_all.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    KeSetEvent(&y, 0, FALSE);
    EXPECT_EQ(waits_all.get(), STATUS_SUCCESS);
    // Both are synchronization events, so a finished wait for all resets both of them, and the sum
    // of the two states is 0.
    EXPECT_EQ(KeReadStateEvent(&x) + KeReadStateEvent(&y), 0);
}

// A wait that timed out leaves nothing behind: a later signal is not spent on it.
TEST(KernelSync, ATimedOutWaitTakesNoLaterSignal) {
    // If the expired wait were still registered on the event, the set would be spent on it and the
    // state would read 0 instead of 1.
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    LARGE_INTEGER shortly = relative_ms(5);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &shortly), STATUS_TIMEOUT);
    KeSetEvent(&e, 0, FALSE);
    EXPECT_EQ(KeReadStateEvent(&e), 1);
}

// A contended fast mutex goes from holder to waiter: every increment made under it counts.
TEST(KernelSync, ContendedFastMutexLosesNoIncrement) {
    FAST_MUTEX fm;
    ExInitializeFastMutex(&fm);
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ExAcquireFastMutex(&fm);
                // A plain read, add and write, so two threads inside at once could lose an
                // increment. Four threads with 2000 rounds each must give exactly 8000.
                count = count + 1;
                ExReleaseFastMutex(&fm);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 8000);
    // Shows that the mutex ends up free after all the handovers, and not left to a waiter that has
    // gone.
    EXPECT_TRUE(ExTryToAcquireFastMutex(&fm));
    ExReleaseFastMutex(&fm);
}

TEST(KernelSpinLock, SerialisesIncrementsAndRaisesIrql) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            // The old level is kept in a local of the thread that takes the lock, as each holder
            // must restore its own. Two threads doing 20,000 rounds each make the 40,000 below,
            // and this thread must be back at PASSIVE_LEVEL in the end.
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            ++counter;
            KeReleaseSpinLock(&lock, irql);
        }
    };
    std::thread t(work);
    work();
    t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(KernelPool, LookasideListReusesFreedEntries) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, 0x54657374, 0);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    // Writes to the full entry size, so an entry smaller than the 48 bytes asked for could show up
    // as damage.
    std::memset(a, 0x5A, 48);
    ExFreeToNPagedLookasideList(&list, a);
    void* b = ExAllocateFromNPagedLookasideList(&list);
    // The freed entry comes straight back. That makes two allocations but one miss, as only the
    // first found the list empty and had to go to the pool.
    EXPECT_EQ(a, b);
    EXPECT_EQ(list.L.TotalAllocates, 2u);
    EXPECT_EQ(list.L.AllocateMisses, 1u);
    ExFreeToNPagedLookasideList(&list, b);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(list.L.ListHead.Next, nullptr);
}

// The tag given on freeing must match the one used for the allocation. After the refusal the block
// is still valid, and the matching tag frees it.
TEST(KernelPool, FreeWithTheWrongTagIsRefused) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 32, 0x41414141);
    ASSERT_NE(p, nullptr);
    ExFreePoolWithTag(p, 0x42424242);  // reported, not freed
    std::memset(p, 0, 32);             // still ours
    ExFreePoolWithTag(p, 0x41414141);
}

TEST(KernelStrings, PrintfWideUsesTheKernelConversions) {
    WCHAR buf[64];
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, W(u"dev"));
    // In a wide format %s takes a wide string and %hs a narrow one, while %wZ takes a pointer to a
    // UNICODE_STRING. The double dash in the result is the literal one followed by the sign of -5.
    ASSERT_EQ(RtlStringCbPrintfW(buf, sizeof(buf), W(u"%s-%hs-%d-%wZ-%04X"), W(u"wide"), "narrow", -5, &us, 0xBEEFu),
              STATUS_SUCCESS);
    EXPECT_EQ(wide(buf), u"wide-narrow--5-dev-BEEF");
    ASSERT_EQ(RtlStringCbPrintfW(buf, sizeof(buf), W(u"\\DosDevices\\qor-pxi-registers%d"), 3), STATUS_SUCCESS);
    EXPECT_EQ(wide(buf), u"\\DosDevices\\qor-pxi-registers3");
}

TEST(KernelStrings, PrintfTruncatesWithOverflowAndAlwaysTerminates) {
    WCHAR buf[6];
    // Filled with a value other than zero, so that a missing terminator cannot pass unnoticed.
    std::fill(std::begin(buf), std::end(buf), WCHAR(0xFFFF));
    // The size is in bytes: 12 bytes are six characters, five of text and the terminator, which
    // leaves "too l". A size of 0 has no room even for the terminator and is an invalid parameter.
    EXPECT_EQ(RtlStringCbPrintfW(buf, sizeof(buf), W(u"%s"), W(u"too long")), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wide(buf), u"too l");
    EXPECT_EQ(RtlStringCbPrintfW(buf, 0, W(u"x")), STATUS_INVALID_PARAMETER);
    char a[8];
    // Eight bytes hold seven characters and the terminator, so the number is cut in the middle.
    EXPECT_EQ(RtlStringCbPrintfA(a, sizeof(a), "%s=%I64u", "n", 123456789ULL), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(a, "n=12345");
}

TEST(KernelStrings, PrintfNarrowKeepsLiteralsWidthsAndNullText) {
    char a[64];
    // The call that fills a is this lambda's argument, so it has run before a is read. On failure
    // the status is returned as text, and old buffer contents cannot be taken for a result.
    auto printed = [&](NTSTATUS st) { return st == STATUS_SUCCESS ? std::string(a) : "status " + std::to_string(st); };
    EXPECT_EQ(printed(RtlStringCbPrintfA(a, sizeof(a), "QORPXI %s: device %d", "directregs_read", 7)),
              "QORPXI directregs_read: device 7");
    EXPECT_EQ(printed(RtlStringCbPrintfA(a, sizeof(a), "[%5s|%-4s|%.2s]", "ab", "cd", "xyz")), "[   ab|cd  |xy]");
    EXPECT_EQ(printed(RtlStringCbPrintfA(a, sizeof(a), "%s/%ls", static_cast<const char*>(nullptr), W(u"wide"))),
              "(null)/wide");
    // The last % has no conversion after it and is printed as it stands.
    EXPECT_EQ(printed(RtlStringCbPrintfA(a, sizeof(a), "100%% of %d%%, end%", 5)), "100% of 5%, end%");
}

// The conversions C's printf knows print as it prints them, plain or with flags, width and
// precision, at the edges of their ranges.
template <class... Args>
void expect_like_c(const char* fmt, Args... args) {
    // Both calls get the same arguments. Output must stay below 128 characters: snprintf would cut
    // a longer one, while RtlStringCbPrintfA would fail with an overflow. The ASSERT leaves only
    // this helper, so the calling test goes on.
    char ours[128], theirs[128];
    ASSERT_EQ(RtlStringCbPrintfA(ours, sizeof(ours), fmt, args...), STATUS_SUCCESS) << fmt;
    std::snprintf(theirs, sizeof(theirs), fmt, args...);
    EXPECT_STREQ(ours, theirs) << fmt;
}

TEST(KernelStrings, PrintfConversionsPrintAsTheCLibraryPrintsThem) {
    int x = 0;
    expect_like_c("%d %d %d %i", 0, -7, INT_MIN, INT_MAX);
    expect_like_c("%u %x %X %o", UINT_MAX, 0xDEADBEEFu, 0xBEEFu, 8u);
    expect_like_c("%lld %lld %llu %llx", LLONG_MIN, LLONG_MAX, ULLONG_MAX, 0x0123456789ABCDEFULL);
    expect_like_c("%zu %zd", size_t(12345), ssize_t(-12345));
    expect_like_c("%p %p %p", static_cast<void*>(nullptr), static_cast<void*>(&x), reinterpret_cast<void*>(0x10));
    // %*d takes two arguments, the width 6 and then the value 9.
    expect_like_c("[%5d|%-5d|%05d|%+d|% d|%.3d|%*d]", 42, 42, -42, 42, 42, 7, 6, 9);
    // A precision of 0 with the value 0 prints nothing, so the last field is empty.
    expect_like_c("[%#x|%#o|%08X|%-8x|%.0u]", 255u, 8u, 0xABu, 0xCu, 0u);
    expect_like_c("[%20p|%-20p]", static_cast<void*>(&x), static_cast<void*>(&x));
    expect_like_c("[%s|%8s|%-8s|%.2s|%c|%3c]", "text", "right", "left", "cut", 'A', 'B');
    expect_like_c("[%5.1f|%e|%g]", 3.25, 1e10, 0.5);
}

// The kernel's own lengths and the counted strings, which need not be terminated.
TEST(KernelStrings, PrintfKernelLengthsAndCountedStrings) {
    char a[64];
    // The short lengths cut the value down: %hx keeps the low 16 bits of 0x12345, giving 2345, and
    // %hhx the low 8 of 0x1FF, giving ff.
    ASSERT_EQ(RtlStringCbPrintfA(a, sizeof(a), "%I64u %I64d %I32u %hx %hhx %ld", 123456789012ULL, -5LL, 7u, 0x12345u,
                                 0x1FFu, LONG(-1)),
              STATUS_SUCCESS);
    EXPECT_STREQ(a, "123456789012 -5 7 2345 ff -1");
    char letters[] = {'a', 'b', 'c', 'X'};  // no terminator after "abc"
    // Length 3 stops before the X, so an X in the output would mean that the length was ignored.
    ANSI_STRING ansi{3, 3, letters};
    UNICODE_STRING uni;
    RtlInitUnicodeString(&uni, W(u"wide"));
    // The zero given to %c adds nothing to the output; otherwise the string would end before the
    // closing bracket.
    ASSERT_EQ(RtlStringCbPrintfA(a, sizeof(a), "[%Z|%5Z|%wZ|%-6wZ|%c]", &ansi, &ansi, &uni, &uni, 0), STATUS_SUCCESS);
    EXPECT_STREQ(a, "[abc|  abc|wide|wide  |]");
}

TEST(KernelStrings, CountedStringsCopyAppendAndCompare) {
    WCHAR storage[8];
    UNICODE_STRING dest{0, sizeof(storage), storage};
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, W(u"abc")), STATUS_SUCCESS);
    // The buffer has 16 bytes. "abc" uses 6 and "defghi" needs 12 more, 18 in all, so the append
    // is refused as a whole and Length stays 6.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, W(u"defghi")), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dest.Length, 6);
    UNICODE_STRING upper;
    RtlInitUnicodeString(&upper, W(u"ABC"));
    EXPECT_TRUE(RtlEqualUnicodeString(&dest, &upper, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&dest, &upper, FALSE));
    ANSI_STRING ansi;
    // TRUE makes the call allocate the result's buffer, which is why RtlFreeAnsiString has to
    // follow.
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &dest, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), "abc");
    RtlFreeAnsiString(&ansi);
    WCHAR num[12];
    UNICODE_STRING n{0, sizeof(num), num};
    EXPECT_EQ(RtlIntegerToUnicodeString(255, 16, &n), STATUS_SUCCESS);
    // Length is in bytes, so half of it is the number of characters: 4 bytes for "FF".
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(num), n.Length / 2), u"FF");
}

// ---- Cancel-safe queue, driven directly ----

struct Queue {
    IO_CSQ csq;
    LIST_ENTRY list;
    KSPIN_LOCK lock;
    int cancelled = 0;
};
// The callbacks ignore the IO_CSQ they are given and go through this pointer, so only one queue
// can be in use at a time. SetUp points it at the fixture's own queue.
Queue* g_queue;

VOID NTAPI q_insert(PIO_CSQ, PIRP irp) { InsertTailList(&g_queue->list, &irp->Tail.Overlay.ListEntry); }
VOID NTAPI q_remove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
PIRP NTAPI q_peek(PIO_CSQ, PIRP irp, PVOID) {
    PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : g_queue->list.Flink;
    return next == &g_queue->list ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}
VOID NTAPI q_acquire(PIO_CSQ, PKIRQL irql) { KeAcquireSpinLock(&g_queue->lock, irql); }
VOID NTAPI q_release(PIO_CSQ, KIRQL irql) { KeReleaseSpinLock(&g_queue->lock, irql); }
// Records the cancellation without completing the IRP. The tests can therefore still look at it,
// and TearDown remains the one place that frees it.
VOID NTAPI q_cancelled(PIO_CSQ, PIRP irp) {
    g_queue->cancelled++;
    irp->IoStatus.Status = STATUS_CANCELLED;
}

class CancelSafeQueue : public ::testing::Test {
protected:
    void SetUp() override {
        g_queue = &q;
        InitializeListHead(&q.list);
        KeInitializeSpinLock(&q.lock);
        ASSERT_EQ(IoCsqInitialize(&q.csq, q_insert, q_remove, q_peek, q_acquire, q_release, q_cancelled),
                  STATUS_SUCCESS);
    }
    PIRP make() {
        PIRP irp = IoAllocateIrp(1, FALSE);
        // A fresh IRP has no current stack location. Insertion marks the IRP pending in the
        // current location, so there must be one first.
        IoSetNextIrpStackLocation(irp);  // as if sent to a driver
        irps.push_back(irp);
        return irp;
    }
    void TearDown() override {
        for (PIRP irp : irps) IoFreeIrp(irp);
    }
    Queue q;
    std::vector<PIRP> irps;
};

TEST_F(CancelSafeQueue, RemovesInOrderAndMarksPending) {
    PIRP a = make(), b = make();
    IoCsqInsertIrp(&q.csq, a, nullptr);
    IoCsqInsertIrp(&q.csq, b, nullptr);
    EXPECT_TRUE(IoGetCurrentIrpStackLocation(a)->Control & SL_PENDING_RETURNED);
    EXPECT_EQ(IoCsqRemoveNextIrp(&q.csq, nullptr), a);
    EXPECT_EQ(IoCsqRemoveNextIrp(&q.csq, nullptr), b);
    EXPECT_EQ(IoCsqRemoveNextIrp(&q.csq, nullptr), nullptr);
    // Removal takes the cancel routine off again, so a later cancel cannot reach a request that
    // has left the queue.
    EXPECT_EQ(a->CancelRoutine, nullptr);
}

TEST_F(CancelSafeQueue, CancelTakesTheIrpOutAndCompletesItAsCancelled) {
    PIRP a = make(), b = make();
    IO_CSQ_IRP_CONTEXT ctx;
    IoCsqInsertIrp(&q.csq, a, &ctx);
    IoCsqInsertIrp(&q.csq, b, nullptr);
    // IoCancelIrp returns TRUE because it found a cancel routine and called it. For b, already
    // removed, it returns FALSE below, yet still sets the Cancel flag.
    EXPECT_TRUE(IoCancelIrp(a));
    EXPECT_EQ(q.cancelled, 1);
    EXPECT_EQ(a->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(IoCsqRemoveIrp(&q.csq, &ctx), nullptr);  // already gone
    EXPECT_EQ(IoCsqRemoveNextIrp(&q.csq, nullptr), b);
    EXPECT_FALSE(IoCancelIrp(b));  // no longer cancellable once removed
    EXPECT_TRUE(b->Cancel);
}

TEST_F(CancelSafeQueue, AnIrpCancelledBeforeInsertIsCompletedAtOnce) {
    PIRP a = make();
    // Stands for a cancel that came before the IRP had a cancel routine. Insertion has to notice
    // the flag itself, or the request would stay in the queue with nobody left to cancel it.
    a->Cancel = TRUE;
    IoCsqInsertIrp(&q.csq, a, nullptr);
    EXPECT_EQ(q.cancelled, 1);
    EXPECT_TRUE(IsListEmpty(&q.list));
}

TEST_F(CancelSafeQueue, RemoveByContextFindsItsIrp) {
    PIRP a = make(), b = make();
    IO_CSQ_IRP_CONTEXT ca, cb;
    IoCsqInsertIrp(&q.csq, a, &ca);
    IoCsqInsertIrp(&q.csq, b, &cb);
    // b is taken although a is ahead of it. The context is used up by that, so a second try gives
    // null, and a is still there for removal in order.
    EXPECT_EQ(IoCsqRemoveIrp(&q.csq, &cb), b);
    EXPECT_EQ(IoCsqRemoveIrp(&q.csq, &cb), nullptr);
    EXPECT_EQ(IoCsqRemoveNextIrp(&q.csq, nullptr), a);
}

// ---- Stack locations and completion routines ----

NTSTATUS NTAPI more_processing(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    *static_cast<int*>(context) += 1;
    // STATUS_MORE_PROCESSING_REQUIRED stops the completion and gives the IRP back to whoever set
    // the routine, who must then free it.
    return irp->IoStatus.Status == STATUS_SUCCESS ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
}

TEST(KernelIrp, CompletionRoutineRunsAndCanReclaimTheIrp) {
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    // With two stack locations the current one starts at 3, one past the last, because no driver
    // owns the IRP yet.
    EXPECT_EQ(irp->CurrentLocation, 3);
    int calls = 0;
    // The routine is stored in the next lower location, so it must be set before the step down.
    // The three TRUE values ask for the call on success, error and cancellation.
    IoSetCompletionRoutine(irp, more_processing, &calls, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);  // the lower driver's location
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(calls, 1);
    IoFreeIrp(irp);
}

// ---- Event log records ----

TEST(EventLogRecord, RoundTripsAwkwardText) {
    qor::kernel::eventlog::Record r;
    r.time_100ns = 133000000000000000LL;
    r.source = "qorpxi";
    r.event_id = 0xC0040002;
    r.final_status = 0xC00000B5;
    r.dump = {0, 1, 0xFE};
    // A tab, a newline, a backslash, an empty string and a control character: text that could
    // break a line-based format if written unescaped. The record must still fit on one line and
    // come back the same.
    r.strings = {"tab\tnew\nline\\", "", "\x01"};
    std::string line = qor::kernel::eventlog::format_record(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    qor::kernel::eventlog::Record back;
    ASSERT_TRUE(qor::kernel::eventlog::parse_record(line, back));
    EXPECT_EQ(back.source, r.source);
    EXPECT_EQ(back.event_id, r.event_id);
    EXPECT_EQ(back.final_status, r.final_status);
    EXPECT_EQ(back.dump, r.dump);
    EXPECT_EQ(back.strings, r.strings);
}

TEST(EventLogRecord, RejectsDamagedLines) {
    qor::kernel::eventlog::Record r;
    r.source = "x";
    std::string good = qor::kernel::eventlog::format_record(r);
    qor::kernel::eventlog::Record out;
    ASSERT_TRUE(qor::kernel::eventlog::parse_record(good, out));
    // Five kinds of damage: an empty line, one cut in half, a field too many at the end, one too
    // many at the front, and a last field replaced by 9.
    for (const std::string& bad : {std::string(), good.substr(0, good.size() / 2), good + "\textra",
                                   std::string("x\t") + good, good.substr(0, good.rfind('\t')) + "\t9"}) {
        EXPECT_FALSE(qor::kernel::eventlog::parse_record(bad, out)) << bad;
    }
}

// ---- The kernel clock ----

TEST(KernelClock, ScaleSpeedsUpWaitsAndSystemTime) {
    namespace clk = qor::base::clock;
    clk::set_scale(1000);
    EXPECT_EQ(clk::scale(), 1000);
    auto real0 = std::chrono::steady_clock::now();
    uint64_t k0 = clk::now_ns();
    int64_t s0 = clk::system_time_100ns();
    // At scale 1000 two kernel seconds should take about 2 ms of real time. The limit of one real
    // second below leaves room for a busy machine and is still less than the unscaled sleep.
    clk::sleep_ns(2'000'000'000);  // two kernel seconds
    auto real = std::chrono::steady_clock::now() - real0;
    EXPECT_GE(clk::now_ns() - k0, 2'000'000'000u);
    // System time counts units of 100 ns, so two seconds are 20,000,000.
    EXPECT_GE(clk::system_time_100ns() - s0, 20'000'000);
    EXPECT_LT(real, std::chrono::milliseconds(1000));
    EXPECT_EQ(clk::to_real(1'000'000'000), std::chrono::milliseconds(1));
    // Zero takes the scale back to 1, so later tests do not run at the fast rate.
    clk::set_scale(0);
    EXPECT_EQ(clk::scale(), 1);
    EXPECT_GE(clk::now_ns(), k0);  // never backwards across a change of scale
}

TEST(KernelClock, ScaleComesFromTheEnvironment) {
    namespace clk = qor::base::clock;
    ::setenv("QORPXI_CLOCK_SCALE", "50", 1);
    // The new value is expected right after setenv, so a scale remembered from an earlier call
    // would fail here.
    EXPECT_EQ(clk::scale(), 50);
    ::setenv("QORPXI_CLOCK_SCALE", "-3", 1);  // not a valid scale: the default
    EXPECT_EQ(clk::scale(), 1);
    ::unsetenv("QORPXI_CLOCK_SCALE");
}

TEST(KernelTime, TickCountAndSystemTimeAdvance) {
    LARGE_INTEGER t0, t1, ticks;
    KeQuerySystemTime(&t0);
    LARGE_INTEGER d = relative_ms(2);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &d), STATUS_SUCCESS);
    KeQuerySystemTime(&t1);
    // 2 ms are 20,000 units of 100 ns, the least by which the clock must have moved.
    EXPECT_GE(t1.QuadPart - t0.QuadPart, 20000);
    KeQueryTickCount(&ticks);
    EXPECT_GT(ticks.QuadPart, 0);
    // Also in units of 100 ns: one tick is 15.625 ms.
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
}

}  // namespace
