// Deferred procedure calls. One processor's DPC queue and the thread that drains it: DPCs run one
// at a time, in queue order, at DISPATCH_LEVEL. High importance goes to the head of the queue.
#include <condition_variable>
#include <thread>

#include "devices.h"
#include "objects.h"

namespace qor::kernel {
namespace {

struct DpcQueue {
    std::mutex lock;
    std::condition_variable work, idle;
    LIST_ENTRY head;
    uint64_t queued = 0, ran = 0;  // counters for KeFlushQueuedDpcs
    bool running = false;
    DpcQueue() { InitializeListHead(&head); }
};

// Never destroyed: DPCs may be queued while the process exits.
DpcQueue& queue() {
    static auto* q = [] {
        auto* created = new DpcQueue;
        std::thread([created] {
            set_irql(DISPATCH_LEVEL);
            std::unique_lock lock(created->lock);
            for (;;) {
                created->work.wait(lock, [created] { return !IsListEmpty(&created->head); });
                auto* dpc = CONTAINING_RECORD(RemoveHeadList(&created->head), KDPC, DpcListEntry);
                PVOID a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
                dpc->DpcData = nullptr;
                created->running = true;
                lock.unlock();
                set_in_dpc(true);
                dpc->DeferredRoutine(dpc, dpc->DeferredContext, a1, a2);
                set_in_dpc(false);
                if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
                    report_bug_check("IRQL_NOT_LESS_OR_EQUAL", "a DPC returned at another IRQL");
                    set_irql(DISPATCH_LEVEL);
                }
                lock.lock();
                created->running = false;
                created->ran++;
                created->idle.notify_all();
            }
        }).detach();
        return created;
    }();
    return *q;
}

}  // namespace

// With q.lock held: takes every queued DPC that `gone` picks off the queue; how many there were.
template <class Pick>
size_t remove_dpcs_if(DpcQueue& q, Pick gone) {
    size_t n = 0;
    for (PLIST_ENTRY e = q.head.Flink; e != &q.head;) {
        auto* dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
        e = e->Flink;
        if (gone(dpc)) {
            RemoveEntryList(&dpc->DpcListEntry);
            dpc->DpcData = nullptr;
            q.queued--;
            n++;
        }
    }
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
    dpc->DpcData = &q;
    if (dpc->Importance == HighImportance)
        InsertHeadList(&q.head, &dpc->DpcListEntry);
    else
        InsertTailList(&q.head, &dpc->DpcListEntry);
    q.queued++;
    q.work.notify_one();
    return TRUE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc) {
    if (!dpc) return FALSE;
    auto& q = queue();
    std::lock_guard lock(q.lock);
    if (!dpc->DpcData) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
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
