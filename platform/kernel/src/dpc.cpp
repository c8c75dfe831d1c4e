// Deferred procedure calls. DPCs run one at a time, in queue order, at DISPATCH_LEVEL (one
// processor's worth of DPCs). Those that an ISR or the clock queues run right after it in the same
// thread, as Windows runs them on the processor that took the interrupt once it drops below
// DISPATCH_LEVEL; the rest go to the DPC thread. High importance goes to the head of the queue.
#include <condition_variable>
#include <thread>

#include "devices.h"
#include "objects.h"

namespace qor::kernel {
namespace {

struct DpcQueue {
    std::mutex lock;
    std::condition_variable work;  // the DPC thread: a DPC of its own is queued or the runner left
    std::condition_variable idle;  // a DPC ended or was taken off: flushers and runners look again
    LIST_ENTRY head;               // every queued DPC; DpcData says where it runs
    size_t for_thread = 0;         // how many of them the DPC thread runs
    uint64_t queued = 0, ran = 0;  // counters for KeFlushQueuedDpcs
    bool running = false;          // a DPC runs now, in some thread
    DpcQueue() { InitializeListHead(&head); }
};

// Where the DPCs queued in this thread run: in it (a ProcessorDpcs marker), or on the DPC thread.
thread_local void* t_processor = nullptr;

DpcQueue& queue();

// With q.lock held: runs a DPC the caller took off the queue (and set the running mark for),
// releasing the lock meanwhile; then counts it.
void run_one(DpcQueue& q, std::unique_lock<std::mutex>& lock, PKDPC dpc) {
    PVOID a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    dpc->DpcData = nullptr;
    lock.unlock();
    KIRQL old = set_irql(DISPATCH_LEVEL);
    set_in_dpc(true);
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, a1, a2);
    set_in_dpc(false);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        report_bug_check("IRQL_NOT_LESS_OR_EQUAL", "a DPC returned at another IRQL");
    set_irql(old);
    lock.lock();
    q.running = false;
    q.ran++;
    if (q.for_thread) q.work.notify_one();
    q.idle.notify_all();
}

// With q.lock held: the oldest queued DPC that runs at `where`; null for none.
PKDPC next_for(DpcQueue& q, const void* where) {
    for (PLIST_ENTRY e = q.head.Flink; e != &q.head; e = e->Flink) {
        auto* dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        if (dpc->DpcData == where) return dpc;
    }
    return nullptr;
}

// With q.lock held: takes a queued DPC off the queue.
void unqueue(DpcQueue& q, PKDPC dpc) {
    RemoveEntryList(&dpc->DpcListEntry);
    if (dpc->DpcData == &q) q.for_thread--;
}

// Never destroyed: DPCs may be queued while the process exits.
DpcQueue& queue() {
    static auto* q = [] {
        auto* created = new DpcQueue;
        std::thread([created] {
            set_irql(DISPATCH_LEVEL);
            std::unique_lock lock(created->lock);
            for (;;) {
                created->work.wait(lock, [created] { return created->for_thread && !created->running; });
                PKDPC dpc = next_for(*created, created);
                unqueue(*created, dpc);
                created->running = true;
                run_one(*created, lock, dpc);
            }
        }).detach();
        return created;
    }();
    return *q;
}

}  // namespace

ProcessorDpcs::ProcessorDpcs() : outer_(t_processor) { t_processor = this; }

ProcessorDpcs::~ProcessorDpcs() {
    run();
    t_processor = outer_;
}

void ProcessorDpcs::run() {
    auto& q = queue();
    std::unique_lock lock(q.lock);
    for (;;) {
        PKDPC dpc = next_for(q, this);
        if (!dpc) return;
        if (q.running) {
            q.idle.wait(lock);
            continue;
        }
        unqueue(q, dpc);
        q.running = true;
        run_one(q, lock, dpc);
    }
}

// With q.lock held: takes every queued DPC that `gone` picks off the queue; how many there were.
template <class Pick>
size_t remove_dpcs_if(DpcQueue& q, Pick gone) {
    size_t n = 0;
    for (PLIST_ENTRY e = q.head.Flink; e != &q.head;) {
        auto* dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        e = e->Flink;
        if (gone(dpc)) {
            unqueue(q, dpc);
            dpc->DpcData = nullptr;
            q.queued--;
            n++;
        }
    }
    if (n) q.idle.notify_all();
    return n;
}

size_t remove_dpcs_of(void* module) {
    auto& q = queue();
    std::unique_lock lock(q.lock);
    size_t n = remove_dpcs_if(
        q, [module](PKDPC dpc) { return in_module(reinterpret_cast<const void*>(dpc->DeferredRoutine), module); });
    // One running now finishes before the module goes.
    q.idle.wait(lock, [&] { return !q.running; });
    return n;
}

size_t remove_dpcs_in(const void* begin, size_t size) {
    auto& q = queue();
    auto lo = static_cast<const char*>(begin);
    std::lock_guard lock(q.lock);
    return remove_dpcs_if(q, [lo, size](PKDPC dpc) {
        auto at = reinterpret_cast<const char*>(dpc);
        return at >= lo && at < lo + size;
    });
}

}  // namespace qor::kernel

using namespace qor::kernel;

// The device's DPC has the I/O routine's type; calling it through the deferred routine's type
// would be a call through the wrong function type.
static VOID NTAPI run_device_dpc(PKDPC dpc, PVOID context, PVOID irp, PVOID routine_context) {
    auto* device = static_cast<PDEVICE_OBJECT>(context);
    static_cast<DeviceRec*>(device->HostPrivate)->dpc_routine(dpc, device, static_cast<PIRP>(irp), routine_context);
}

extern "C" {

VOID NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    if (!dpc) return;
    std::memset(dpc, 0, sizeof(*dpc));
    dpc->Type = 19;  // DpcObject
    dpc->Importance = MediumImportance;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
}

VOID NTAPI KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) {
    if (dpc) dpc->Importance = UCHAR(importance);
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2) {
    if (!dpc || !dpc->DeferredRoutine) return FALSE;
    auto& q = queue();
    std::lock_guard lock(q.lock);
    if (dpc->DpcData) return FALSE;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    // In an ISR or the clock's thread it runs on this "processor"; from anywhere else (a thread at
    // PASSIVE_LEVEL, another DPC) on the DPC thread.
    dpc->DpcData = t_processor ? t_processor : &q;
    if (dpc->Importance == HighImportance)
        InsertHeadList(&q.head, &dpc->DpcListEntry);
    else
        InsertTailList(&q.head, &dpc->DpcListEntry);
    q.queued++;
    if (dpc->DpcData == &q) {
        q.for_thread++;
        q.work.notify_one();
    }
    return TRUE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc) {
    if (!dpc) return FALSE;
    auto& q = queue();
    std::lock_guard lock(q.lock);
    if (!dpc->DpcData) return FALSE;
    unqueue(q, dpc);
    dpc->DpcData = nullptr;
    q.queued--;
    q.idle.notify_all();
    return TRUE;
}

VOID NTAPI KeFlushQueuedDpcs(void) {
    auto& q = queue();
    std::unique_lock lock(q.lock);
    uint64_t target = q.queued;
    q.idle.wait(lock, [&] { return q.ran >= target && !q.running; });
}

VOID NTAPI IoInitializeDpcRequest(PDEVICE_OBJECT device, PIO_DPC_ROUTINE routine) {
    if (!device || !device->HostPrivate) return;
    auto* rec = static_cast<DeviceRec*>(device->HostPrivate);
    rec->dpc_routine = routine;
    KeInitializeDpc(&rec->dpc, run_device_dpc, device);
}

VOID NTAPI IoRequestDpc(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    if (!device || !device->HostPrivate) return;
    KeInsertQueueDpc(&static_cast<DeviceRec*>(device->HostPrivate)->dpc, irp, context);
}

}  // extern "C"
