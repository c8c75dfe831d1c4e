// Kernel timers on the kernel clock. One thread (the clock) keeps the queue of set timers in expiry
// order; at expiry a timer is signalled (waiters wake) and its DPC, if any, runs in that thread
// right after, as on the processor whose clock interrupt found it due.
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "devices.h"
#include "internal.h"
#include "qorbase/clock.h"

namespace qor::kernel {
namespace {

namespace clock = qor::base::clock;

struct TimerQueue {
    std::condition_variable changed;       // with the dispatcher lock
    std::multimap<uint64_t, PKTIMER> due;  // guarded by the dispatcher lock
    // When the clock's thread wakes next, in real time (guarded by the dispatcher lock).
    std::chrono::steady_clock::time_point sleeping_until = std::chrono::steady_clock::time_point::max();
};

TimerQueue& timers();

// With the dispatcher lock held: takes a queued timer off the queue.
bool unqueue(TimerQueue& q, PKTIMER timer) {
    if (!timer->Header.Inserted) return false;
    auto range = q.due.equal_range(timer->DueTime);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == timer) {
            q.due.erase(it);
            break;
        }
    }
    timer->Header.Inserted = 0;
    return true;
}

// With the dispatcher lock held. The clock's thread is woken only for a timer due before it wakes
// anyway (a time-out set and cancelled per request costs it nothing).
void queue_timer(TimerQueue& q, PKTIMER timer, uint64_t due_ns) {
    timer->DueTime = due_ns;
    timer->Header.Inserted = 1;
    q.due.emplace(due_ns, timer);
    if (clock::real_deadline(due_ns) < q.sleeping_until) q.changed.notify_all();
}

void expire_loop(TimerQueue* q) {
    ProcessorDpcs clock;
    std::unique_lock lock(dispatcher_lock());
    for (;;) {
        if (q->due.empty()) {
            q->sleeping_until = std::chrono::steady_clock::time_point::max();
            q->changed.wait(lock);
            continue;
        }
        uint64_t first = q->due.begin()->first;
        if (clock::now_ns() < first) {
            q->sleeping_until = clock::real_deadline(first);
            q->changed.wait_until(lock, q->sleeping_until);
            continue;
        }
        q->sleeping_until = std::chrono::steady_clock::now();  // awake: nobody need wake it
        PKTIMER timer = q->due.begin()->second;
        q->due.erase(q->due.begin());
        timer->Header.Inserted = 0;
        timer->Header.SignalState = 1;
        PKDPC dpc = timer->Dpc;
        if (timer->Period > 0) queue_timer(*q, timer, first + uint64_t(timer->Period) * 1'000'000);
        // The DPC is queued before the waiters wake, so that one flushing the DPCs finds it. The DPC
        // queue has its own lock and never takes the dispatcher lock.
        if (dpc) KeInsertQueueDpc(dpc, reinterpret_cast<PVOID>(uintptr_t(first)), nullptr);
        signal_waiters(&timer->Header);
        if (dpc) {
            lock.unlock();
            clock.run();
            lock.lock();
        }
    }
}

TimerQueue& timers() {
    // Never destroyed: timers may still be set while the process exits.
    static auto* q = [] {
        auto* created = new TimerQueue;
        std::thread(expire_loop, created).detach();
        return created;
    }();
    return *q;
}

// The kernel time at which a due time (relative if negative, absolute system time otherwise)
// falls.
uint64_t due_ns(LARGE_INTEGER due) {
    uint64_t now = clock::now_ns();
    int64_t t = due.QuadPart;
    if (t <= 0) {
        uint64_t rel = t == INT64_MIN ? UINT64_MAX / 2 : uint64_t(-t) * 100;
        return rel > UINT64_MAX - now ? UINT64_MAX : now + rel;
    }
    int64_t sys = clock::system_time_100ns();
    return t > sys ? now + uint64_t(t - sys) * 100 : now;
}

}  // namespace

// Takes every set timer that `gone` picks off the queue; how many there were.
template <class Pick>
size_t cancel_timers_if(Pick gone) {
    auto& q = timers();
    std::lock_guard lock(dispatcher_lock());
    std::vector<PKTIMER> picked;
    for (auto& [due, t] : q.due)
        if (gone(t)) picked.push_back(t);
    for (PKTIMER t : picked) unqueue(q, t);
    return picked.size();
}

size_t cancel_timers_of(void* module) {
    return cancel_timers_if([module](PKTIMER t) {
        return in_module(t, module) ||
               (t->Dpc && (in_module(t->Dpc, module) ||
                           in_module(reinterpret_cast<const void*>(t->Dpc->DeferredRoutine), module)));
    });
}

size_t cancel_timers_in(const void* begin, size_t size) {
    auto lo = static_cast<const char*>(begin);
    return cancel_timers_if([lo, size](PKTIMER t) {
        auto at = reinterpret_cast<const char*>(t);
        return at >= lo && at < lo + size;
    });
}

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

VOID NTAPI KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    if (!timer) return;
    std::lock_guard lock(dispatcher_lock());
    std::memset(timer, 0, sizeof(*timer));
    timer->Header.Type =
        type == SynchronizationTimer ? QOR_DISPATCHER_TIMER_SYNCHRONIZATION : QOR_DISPATCHER_TIMER_NOTIFICATION;
    InitializeListHead(&timer->Header.WaitListHead);
    InitializeListHead(&timer->TimerListEntry);
}

VOID NTAPI KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

BOOLEAN NTAPI KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period, PKDPC dpc) {
    if (!timer) return FALSE;
    auto& q = timers();
    uint64_t due = due_ns(due_time);
    std::lock_guard lock(dispatcher_lock());
    BOOLEAN was_queued = unqueue(q, timer);
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    timer->Period = period < 0 ? 0 : period;
    queue_timer(q, timer, due);
    return was_queued;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) {
    return KeSetTimerEx(timer, due_time, 0, dpc);
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER timer) {
    if (!timer) return FALSE;
    auto& q = timers();
    std::lock_guard lock(dispatcher_lock());
    return unqueue(q, timer);
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER timer) {
    if (!timer) return FALSE;
    std::lock_guard lock(dispatcher_lock());
    return timer->Header.SignalState > 0;
}

}  // extern "C"
