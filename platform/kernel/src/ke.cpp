// Dispatcher objects, spin locks and kernel time. All dispatcher objects share one lock, as the
// kernel's dispatcher database does. A waiter that cannot take its objects at once links a wait
// block into each object's wait list and sleeps on a semaphore of its own; the thread that signals
// an object satisfies the waits it can (takes the object for the waiter, oldest first) and posts
// their semaphores, so the woken thread returns without taking the lock again.
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "internal.h"
#include "qorbase/clock.h"

namespace {

std::mutex g_dispatcher;

// What the kernel would keep per processor or per thread. The IRQL is plain bookkeeping that the
// checks below consult; it does not hold off other threads. client is borrowed and must outlive
// the request being served.
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    bool in_dpc = false;
    const qor::kernel::ClientIdentity* client = nullptr;
};
thread_local ThreadState t_thread;

// The address of the thread-local state serves as the thread's identity. It is good for comparing
// owners, but there is no KTHREAD behind it to read.
PKTHREAD current_thread() { return reinterpret_cast<PKTHREAD>(&t_thread); }

// These types release one waiter per signal; notification types stay signalled until reset.
bool is_synchronization(UCHAR type) {
    return type == QOR_DISPATCHER_EVENT_SYNCHRONIZATION || type == QOR_DISPATCHER_TIMER_SYNCHRONIZATION;
}

// With g_dispatcher held: can `thread` take the object now?
bool can_acquire(DISPATCHER_HEADER* h, PKTHREAD thread) {
    if (h->Type == QOR_DISPATCHER_MUTANT) {
        auto m = reinterpret_cast<PKMUTANT>(h);
        return h->SignalState > 0 || m->OwnerThread == thread;
    }
    return h->SignalState > 0;
}

// With g_dispatcher held: takes, for `thread`, an object that can_acquire allowed.
NTSTATUS acquire(DISPATCHER_HEADER* h, PKTHREAD thread) {
    switch (h->Type) {
    case QOR_DISPATCHER_MUTANT: {
        auto m = reinterpret_cast<PKMUTANT>(h);
        h->SignalState--;
        m->OwnerThread = thread;
        if (m->Abandoned) {
            m->Abandoned = FALSE;
            return STATUS_ABANDONED;
        }
        return STATUS_SUCCESS;
    }
    case QOR_DISPATCHER_SEMAPHORE: h->SignalState--; return STATUS_SUCCESS;
    default:
        if (is_synchronization(h->Type)) h->SignalState = 0;
        return STATUS_SUCCESS;
    }
}

// Turns a wait's time-out into a real-time deadline; false for an infinite wait.
bool deadline_for(PLARGE_INTEGER timeout, std::chrono::steady_clock::time_point* out) {
    if (!timeout) return false;
    namespace clk = qor::base::clock;
    int64_t t = timeout->QuadPart;
    int64_t relative_ns;
    if (t <= 0) {
        // INT64_MIN would overflow the negation; treat it as the longest wait.
        relative_ns = t == INT64_MIN ? INT64_MAX / 2 : -t * 100;
    } else {
        int64_t now = clk::system_time_100ns();
        relative_ns = t > now ? (t - now) * 100 : 0;
    }
    uint64_t now_ns = clk::now_ns();
    // Saturates instead of wrapping, since a wrapped sum would turn a very long wait into one that
    // expires at once.
    uint64_t target = uint64_t(relative_ns) > UINT64_MAX - now_ns ? UINT64_MAX : now_ns + uint64_t(relative_ns);
    *out = clk::real_deadline(target);
    return true;
}

// A thread at DISPATCH_LEVEL or above must not block: Windows stops the machine. The host reports it
// and turns the wait into a poll, so the DPC thread and spin-lock holders keep running.
bool refuse_blocking(const char* what, PLARGE_INTEGER timeout) {
    // A zero time-out is a poll that cannot block, so it is allowed at any IRQL.
    if (t_thread.irql < DISPATCH_LEVEL || (timeout && timeout->QuadPart == 0)) return false;
    qor::kernel::report_bug_check(t_thread.in_dpc ? "ATTEMPTED_SWITCH_FROM_DPC" : "IRQL_NOT_LESS_OR_EQUAL",
                                  std::string(what) + " at IRQL " + std::to_string(int(t_thread.irql)));
    return true;
}

// One thread's wait: a block per object linked into the object's wait list while it sleeps.
struct Waiter;
struct WaitBlock {
    LIST_ENTRY links;
    Waiter* waiter;
};
struct Waiter {
    Waiter(WAIT_TYPE t, ULONG n, PVOID* objs) : thread(current_thread()), type(t), count(n), objects(objs) {}
    PKTHREAD thread;
    WAIT_TYPE type;
    ULONG count;
    PVOID* objects;
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
    bool satisfied = false;  // guarded by g_dispatcher
    NTSTATUS result = STATUS_TIMEOUT;
    sem_t wake;
};

NTSTATUS sleep(std::unique_lock<std::mutex>& lock, Waiter& w, const std::chrono::steady_clock::time_point* deadline);

// An object's wait list; a header that was zero-filled instead of initialized gets one here.
PLIST_ENTRY wait_list(DISPATCHER_HEADER* h) {
    if (!h->WaitListHead.Flink) InitializeListHead(&h->WaitListHead);
    return &h->WaitListHead;
}

// With g_dispatcher held: takes the waiter's objects when its wait can be satisfied now.
bool try_satisfy(Waiter& w) {
    if (w.type == WaitAny) {
        for (ULONG i = 0; i < w.count; ++i) {
            auto h = static_cast<DISPATCHER_HEADER*>(w.objects[i]);
            if (can_acquire(h, w.thread)) {
                NTSTATUS st = acquire(h, w.thread);
                w.result = st == STATUS_ABANDONED ? STATUS_ABANDONED_WAIT_0 + NTSTATUS(i) : STATUS_WAIT_0 + NTSTATUS(i);
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < w.count; ++i)
        if (!can_acquire(static_cast<DISPATCHER_HEADER*>(w.objects[i]), w.thread)) return false;
    w.result = STATUS_SUCCESS;
    for (ULONG i = 0; i < w.count; ++i)
        if (acquire(static_cast<DISPATCHER_HEADER*>(w.objects[i]), w.thread) == STATUS_ABANDONED)
            w.result = STATUS_ABANDONED;
    return true;
}

// With g_dispatcher held.
void unlink(Waiter& w) {
    for (ULONG i = 0; i < w.count; ++i) RemoveEntryList(&w.blocks[i].links);
}

// The steady_clock instant as the CLOCK_MONOTONIC time that sem_clockwait takes.
timespec monotonic(std::chrono::steady_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) ns = 0;
    timespec ts;
    ts.tv_sec = time_t(ns / 1'000'000'000);
    ts.tv_nsec = long(ns % 1'000'000'000);
    return ts;
}

NTSTATUS wait_objects(ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < count; ++i)
        if (!objects[i]) return STATUS_INVALID_PARAMETER;
    LARGE_INTEGER poll{};
    if (refuse_blocking("a blocking wait", timeout)) timeout = &poll;
    std::chrono::steady_clock::time_point deadline;
    bool timed = deadline_for(timeout, &deadline);
    Waiter w(type, count, objects);
    std::unique_lock lock(g_dispatcher);
    if (try_satisfy(w)) return w.result;
    if (timed && std::chrono::steady_clock::now() >= deadline) return STATUS_TIMEOUT;
    return sleep(lock, w, timed ? &deadline : nullptr);
}

// With g_dispatcher held by `lock`, for a wait that cannot be satisfied now: links the wait, then
// sleeps until a signaller satisfies it or the deadline (none: wait without end) passes.
NTSTATUS sleep(std::unique_lock<std::mutex>& lock, Waiter& w, const std::chrono::steady_clock::time_point* deadline) {
    sem_init(&w.wake, 0, 0);
    for (ULONG i = 0; i < w.count; ++i) {
        w.blocks[i].waiter = &w;
        InsertTailList(wait_list(static_cast<DISPATCHER_HEADER*>(w.objects[i])), &w.blocks[i].links);
    }
    lock.unlock();
    timespec until = deadline ? monotonic(*deadline) : timespec{};
    for (;;) {
        int r = deadline ? sem_clockwait(&w.wake, CLOCK_MONOTONIC, &until) : sem_wait(&w.wake);
        if (r == 0) break;  // satisfied by the signaller, which posts under the lock
        if (errno == EINTR) continue;
        lock.lock();
        if (!w.satisfied) {
            // One last look: a signal may have raced the time-out.
            w.satisfied = try_satisfy(w);
            unlink(w);
        }
        lock.unlock();
        break;
    }
    // A post made under the lock is complete by now; an unlinked waiter gets no other.
    sem_destroy(&w.wake);
    return w.satisfied ? w.result : STATUS_TIMEOUT;
}

// Called with g_dispatcher held. The wait list is set up empty; waiters here sleep on g_signalled
// and are not linked into it.
void init_header(DISPATCHER_HEADER* h, UCHAR type, LONG state) {
    h->Type = type;
    h->Absolute = 0;
    h->Size = 0;
    h->Inserted = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

}  // namespace

namespace qor::kernel {

const ClientIdentity* current_client() { return t_thread.client; }
// The pointer is stored, not the identity behind it, so it has to be replaced or cleared before
// that object goes away.
void set_current_client(const ClientIdentity* who) { t_thread.client = who; }

KIRQL set_irql(KIRQL irql) {
    KIRQL old = t_thread.irql;
    t_thread.irql = irql;
    return old;
}
void set_in_dpc(bool in_dpc) { t_thread.in_dpc = in_dpc; }

std::mutex& dispatcher_lock() { return g_dispatcher; }

void signal_waiters(DISPATCHER_HEADER* h) {
    PLIST_ENTRY head = wait_list(h);
    for (PLIST_ENTRY e = head->Flink; e != head && h->SignalState > 0;) {
        Waiter& w = *CONTAINING_RECORD(e, WaitBlock, links)->waiter;
        if (!try_satisfy(w)) {
            e = e->Flink;
            continue;
        }
        w.satisfied = true;
        unlink(w);
        sem_post(&w.wake);
        e = head->Flink;  // the list changed under us
    }
}

void report_bug_check(const char* name, const std::string& what) {
    debug_line(std::string("*** ") + name + ": " + what);
}

}  // namespace qor::kernel

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    if (!event) return;
    std::lock_guard lock(g_dispatcher);
    init_header(&event->Header,
                type == SynchronizationEvent ? QOR_DISPATCHER_EVENT_SYNCHRONIZATION : QOR_DISPATCHER_EVENT_NOTIFICATION,
                state ? 1 : 0);
}

LONG NTAPI KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    if (!event) return 0;
    std::lock_guard lock(g_dispatcher);
    LONG prev = event->Header.SignalState;
    event->Header.SignalState = 1;
    qor::kernel::signal_waiters(&event->Header);
    return prev;
}

LONG NTAPI KeResetEvent(PRKEVENT event) {
    if (!event) return 0;
    std::lock_guard lock(g_dispatcher);
    LONG prev = event->Header.SignalState;
    event->Header.SignalState = 0;
    return prev;
}

VOID NTAPI KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG NTAPI KeReadStateEvent(PRKEVENT event) {
    if (!event) return 0;
    std::lock_guard lock(g_dispatcher);
    return event->Header.SignalState;
}

VOID NTAPI KeInitializeMutex(PRKMUTEX mutex, ULONG) {
    if (!mutex) return;
    std::lock_guard lock(g_dispatcher);
    init_header(&mutex->Header, QOR_DISPATCHER_MUTANT, 1);
    InitializeListHead(&mutex->MutantListEntry);
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = FALSE;
    mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    if (!mutex) return 0;
    std::lock_guard lock(g_dispatcher);
    LONG prev = mutex->Header.SignalState;
    if (mutex->OwnerThread != current_thread() || prev > 0) {
        // Windows stops the machine here (MUTEX_NOT_OWNED); we report and leave the mutex as is.
        qor::kernel::debug_line("*** KeReleaseMutex: mutex not owned by the calling thread");
        return prev;
    }
    if (++mutex->Header.SignalState > 0) {
        mutex->OwnerThread = nullptr;
        qor::kernel::signal_waiters(&mutex->Header);
    }
    return prev;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX mutex) {
    if (!mutex) return 0;
    std::lock_guard lock(g_dispatcher);
    return mutex->Header.SignalState;
}

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE sem, LONG count, LONG limit) {
    if (!sem) return;
    std::lock_guard lock(g_dispatcher);
    init_header(&sem->Header, QOR_DISPATCHER_SEMAPHORE, count);
    sem->Limit = limit;
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE sem, KPRIORITY, LONG adjustment, BOOLEAN) {
    if (!sem) return 0;
    std::lock_guard lock(g_dispatcher);
    LONG prev = sem->Header.SignalState;
    if (adjustment <= 0 || prev > sem->Limit - adjustment) {
        qor::kernel::debug_line("*** KeReleaseSemaphore: limit exceeded");
        return prev;
    }
    sem->Header.SignalState += adjustment;
    qor::kernel::signal_waiters(&sem->Header);
    return prev;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE sem) {
    if (!sem) return 0;
    std::lock_guard lock(g_dispatcher);
    return sem->Header.SignalState;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    // With a single object the index is 0, so a normal wait returns STATUS_WAIT_0, which equals
    // STATUS_SUCCESS.
    return wait_objects(1, &object, WaitAny, timeout);
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                        BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
    return wait_objects(count, objects, type, timeout);
}

// Count is 1 while the mutex is free and 0 while it is held. The event is initialised, but the
// functions below block on g_signalled instead.
VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX m) {
    if (!m) return;
    m->Count = 1;
    m->Owner = nullptr;
    m->Contention = 0;
    m->OldIrql = 0;
    KeInitializeEvent(&m->Event, SynchronizationEvent, FALSE);
}

BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX m) {
    if (!m) return FALSE;
    std::lock_guard lock(g_dispatcher);
    // There is no recursion: the attempt also fails for the thread that already owns the mutex.
    if (m->Count != 1) return FALSE;
    m->Count = 0;
    m->Owner = current_thread();
    return TRUE;
}

VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX m) {
    if (!m) return;
    if (t_thread.irql > APC_LEVEL) {
        // May block, so Windows allows it only up to APC_LEVEL; here it still takes the mutex.
        qor::kernel::report_bug_check("IRQL_NOT_LESS_OR_EQUAL",
                                      "ExAcquireFastMutex at IRQL " + std::to_string(int(t_thread.irql)));
    }
    std::unique_lock lock(g_dispatcher);
    if (m->Count == 1) {
        m->Count = 0;
        m->Owner = current_thread();
        return;
    }
    m->Contention++;
    // The releaser hands the mutex over: it is ours when the wait returns.
    PVOID event = &m->Event;
    Waiter w(WaitAny, 1, &event);
    sleep(lock, w, nullptr);
}

VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX m) {
    if (!m) return;
    std::lock_guard lock(g_dispatcher);
    if (m->Count != 0 || m->Owner != current_thread()) {
        qor::kernel::debug_line("*** ExReleaseFastMutex: fast mutex not owned by the calling thread");
        return;
    }
    PLIST_ENTRY waiters = wait_list(&m->Event.Header);
    if (IsListEmpty(waiters)) {
        m->Owner = nullptr;
        m->Count = 1;
        return;
    }
    // Straight to the oldest waiter, which takes the event and returns owning the mutex.
    m->Owner = CONTAINING_RECORD(waiters->Flink, WaitBlock, links)->waiter->thread;
    m->Event.Header.SignalState = 1;
    qor::kernel::signal_waiters(&m->Event.Header);
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK lock) {
    if (lock) __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Leaves the IRQL alone, so callers set it themselves, as interrupt delivery does with the
// device's level. The lock is not recursive: taking it twice on one thread spins forever.
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (!lock) return;
    for (unsigned spins = 0;; ++spins) {
        // The exchange returns the previous value, so 0 means this thread changed it from free to
        // held. Acquire ordering pairs with the release store in KeReleaseSpinLockFromDpcLevel,
        // making the last holder's writes visible.
        if (!__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE)) return;
        // Holders here can be preempted (they are ordinary threads), so do not burn the core.
        if (spins > 64) sched_yield();
    }
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    if (lock) __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Returns the IRQL from before the call, which the caller must pass to KeReleaseSpinLock. While
// the lock is held, refuse_blocking turns blocking waits on this thread into polls.
KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    KIRQL old = t_thread.irql;
    KeAcquireSpinLockAtDpcLevel(lock);
    t_thread.irql = DISPATCH_LEVEL;
    return old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
    KeReleaseSpinLockFromDpcLevel(lock);
    t_thread.irql = new_irql;
}

KIRQL NTAPI KeGetCurrentIrql(void) { return t_thread.irql; }

VOID NTAPI KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
    // A wrong direction is reported, but the level is still changed as asked, so the driver goes
    // on with the IRQL it expects.
    if (new_irql < t_thread.irql) {
        qor::kernel::report_bug_check("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to " + std::to_string(int(new_irql)) +
                                                                       " from " + std::to_string(int(t_thread.irql)));
    }
    KIRQL old = qor::kernel::set_irql(new_irql);
    if (old_irql) *old_irql = old;
}

VOID NTAPI KeLowerIrql(KIRQL new_irql) {
    if (new_irql > t_thread.irql) {
        qor::kernel::report_bug_check("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to " + std::to_string(int(new_irql)) +
                                                                    " from " + std::to_string(int(t_thread.irql)));
    }
    t_thread.irql = new_irql;
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(void) { return qor::kernel::set_irql(DISPATCH_LEVEL); }
PKTHREAD NTAPI KeGetCurrentThread(void) { return current_thread(); }

// While the thread serves a request, this is the requesting client's process, as a driver called
// in its caller's context expects. Otherwise it is the host process itself.
HANDLE NTAPI PsGetCurrentProcessId(void) {
    auto who = t_thread.client;
    return reinterpret_cast<HANDLE>(uintptr_t(who ? who->pid : uint32_t(::getpid())));
}

HANDLE NTAPI PsGetCurrentThreadId(void) {
    auto who = t_thread.client;
    return reinterpret_cast<HANDLE>(uintptr_t(who ? who->tid : uint32_t(::syscall(SYS_gettid))));
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER t) {
    if (t) t->QuadPart = qor::base::clock::system_time_100ns();
}

// The clock interrupt of a PC: 15.625 ms in 100 ns units.
constexpr ULONG kTimeIncrement = 156250;

ULONG NTAPI KeQueryTimeIncrement(void) { return kTimeIncrement; }

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER ticks) {
    // Nanoseconds are turned into 100 ns units and then into ticks: one second is 10000000 units,
    // or 64 ticks.
    if (ticks) ticks->QuadPart = LONGLONG(qor::base::clock::now_ns() / 100 / kTimeIncrement);
}

ULONGLONG NTAPI KeQueryInterruptTime(void) { return qor::base::clock::now_ns() / 100; }

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (!interval) return STATUS_INVALID_PARAMETER;
    // At DISPATCH_LEVEL or above the delay is skipped after the report, and the driver still gets
    // success.
    if (refuse_blocking("KeDelayExecutionThread", interval)) return STATUS_SUCCESS;
    std::chrono::steady_clock::time_point deadline;
    // The result can be ignored because interval is not null, so a deadline is always written.
    deadline_for(interval, &deadline);
    std::this_thread::sleep_until(deadline);
    return STATUS_SUCCESS;
}

// Gives up the processor instead of spinning, and is permitted at any IRQL. The value is widened
// before multiplying, since 5000000 microseconds in nanoseconds no longer fits 32 bits.
VOID NTAPI KeStallExecutionProcessor(ULONG microseconds) { qor::base::clock::sleep_ns(int64_t(microseconds) * 1000); }

}  // extern "C"
