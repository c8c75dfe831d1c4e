// IRP mechanics: allocation, the stack of locations, completion, cancellation, cancel-safe queues
// and MDLs. The host's rules live here: a request is completed once, and a completed request is
// kept a while so that a second completion is caught rather than corrupting memory.
#include <cstdlib>
#include <deque>

#include "objects.h"

namespace qor::kernel {
namespace {

// The one cancel spin lock shared by all requests. IoCancelIrp takes it and the cancel routine it
// calls must release it, so it is held across that call.
KSPIN_LOCK g_cancel_lock = 0;

// Completed requests wait here before their memory is reused.
std::mutex g_quarantine_lock;
// Never destroyed: completions may still arrive while the process exits.
auto& g_quarantine = *new std::deque<std::pair<PIRP, IrpRec*>>;
// The 257th completed request pushes out the first, so a second completion is caught only within a
// window of this many later ones.
constexpr size_t kQuarantine = 256;

// Takes ownership of both the IRP and its record. Each call adds one entry and evicts at most one,
// so the queue never exceeds kQuarantine. The evicted pair is freed after the lock is dropped,
// which keeps the locked section short.
void quarantine(PIRP irp, IrpRec* rec) {
    std::pair<PIRP, IrpRec*> evicted{nullptr, nullptr};
    {
        std::lock_guard lock(g_quarantine_lock);
        g_quarantine.emplace_back(irp, rec);
        if (g_quarantine.size() > kQuarantine) {
            evicted = g_quarantine.front();
            g_quarantine.pop_front();
        }
    }
    if (evicted.first) {
        std::free(evicted.first);
        delete evicted.second;
    }
}

// Decides by the flags in loc whether its completion routine runs. A cancelled request with
// SL_INVOKE_ON_CANCEL qualifies whatever its status; otherwise the status picks the success or the
// error flag. It is asked afresh at each location, because a routine lower down may have changed
// the status.
bool should_invoke(PIO_STACK_LOCATION loc, PIRP irp) {
    if (!loc->CompletionRoutine) return false;
    if (irp->Cancel && (loc->Control & SL_INVOKE_ON_CANCEL)) return true;
    if (NT_SUCCESS(irp->IoStatus.Status)) return loc->Control & SL_INVOKE_ON_SUCCESS;
    return loc->Control & SL_INVOKE_ON_ERROR;
}

}  // namespace

// Header and stack locations share one zeroed block. The zeroing leaves HostPrivate null, which is
// how the other routines recognise an IRP a driver allocated; the host's requests carry their
// IrpRec there.
PIRP allocate_irp(CCHAR stack_size) {
    if (stack_size < 1) stack_size = 1;
    size_t bytes = sizeof(IRP) + size_t(stack_size) * sizeof(IO_STACK_LOCATION);
    auto irp = static_cast<PIRP>(std::calloc(1, bytes));
    if (!irp) return nullptr;
    irp->Type = kTypeIrp;
    irp->Size = USHORT(bytes > 0xFFFF ? 0xFFFF : bytes);
    irp->StackCount = stack_size;
    // One past the last location, meaning no driver holds the request yet. With stack_size 2 the
    // count starts at 3; the first IoCallDriver moves it to 2 and the second to 1.
    irp->CurrentLocation = CHAR(stack_size + 1);
    auto stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stack_size;
    InitializeListHead(&irp->ThreadListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return irp;
}

// An IRP without a record gives false, since completions are tracked only for the host's own
// requests.
bool irp_was_completed(PIRP irp) {
    auto rec = static_cast<IrpRec*>(irp->HostPrivate);
    return rec && rec->completed.load();
}

// Drops one pin on the request. Whoever drops the last pin after the request has finished
// quarantines it, so either this function or finish_irp does so, not both. For a request with a
// file, the file's lock guards pins and finished together.
void unpin_irp(IrpRec* rec) {
    bool release;
    if (rec->file) {
        std::lock_guard lock(rec->file->lock);
        release = --rec->pins == 0 && rec->finished;
    } else {
        release = --rec->pins == 0 && rec->finished;
    }
    if (release) quarantine(rec->irp, rec);
}

void finish_irp(PIRP irp) {
    // Written before any event is set, so a thread woken by the event already finds the final
    // status.
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    auto rec = static_cast<IrpRec*>(irp->HostPrivate);
    if (!rec) {
        // An IRP a driver allocated: its owner frees it from its completion routine.
        if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    // The host thread waiting on done still reads the record, so it is not retired here; that
    // thread does it through release_internal_irp.
    if (rec->internal) {
        KeSetEvent(&rec->done, IO_NO_INCREMENT, FALSE);
        return;
    }
    NTSTATUS st = irp->IoStatus.Status;
    uint64_t info = irp->IoStatus.Information;
    uint32_t data = 0;
    // NT_ERROR is false for warnings too, so a request that ends with a warning status still
    // returns its data.
    if (!NT_ERROR(st) && !rec->is_write) {
        // A control request with no output buffer may report a size without a message. For
        // example, Information 300 with out_len 256 logs the line and copies 256 bytes, while the
        // reply still carries 300; with out_len 0 a control request copies nothing and logs
        // nothing.
        if (info > rec->out_len && !(rec->is_control && rec->out_len == 0)) {
            debug_line("*** IoCompleteRequest: Information " + std::to_string(info) +
                       " is more than the caller's buffer of " + std::to_string(rec->out_len) + " bytes; clamped");
        }
        data = uint32_t(std::min<uint64_t>(info, rec->out_len));
    }
    if (rec->conn && rec->in_segment) {
        // A driver without direct I/O wrote its own buffer: the output goes where the caller takes it.
        uint8_t* segment = rec->conn->segment;
        if (data && rec->out != segment) std::memcpy(segment, rec->out, data);
        send_reply_in_segment(*rec->conn, st, info, data);
    } else if (rec->conn) {
        send_reply(*rec->conn, st, info, rec->out, data);
    }
    bool release;
    {
        std::lock_guard lock(rec->file->lock);
        auto& out = rec->file->outstanding;
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] == irp) {
                out.erase(out.begin() + long(i));
                break;
            }
        }
        rec->finished = true;
        // The completion's own pin goes in this same section: once the request has left the
        // outstanding list its close may end and free the file, lock and all, at any moment.
        release = --rec->pins == 0;
        // Notified while the lock is still held, because idle lives in the file, which a waiting
        // close may free once the lock is released.
        rec->file->idle.notify_all();
    }
    // Only the record is used from here on; the file may already be gone.
    if (release) quarantine(rec->irp, rec);
}

// Releases an internal request the host waited for.
void release_internal_irp(IrpRec* rec) {
    rec->finished = true;
    // Quarantined rather than freed, so a late second completion still finds the completed flag
    // set.
    quarantine(rec->irp, rec);
}

// Accepts a device or a driver object and tells them apart by the type field both begin with; null
// or another type gives an empty string. "\Driver\abc" becomes "abc", and a name without that
// prefix is returned whole.
std::string service_name_of(PVOID io_object) {
    if (!io_object) return {};
    PDRIVER_OBJECT driver = nullptr;
    auto type = *static_cast<CSHORT*>(io_object);
    if (type == kTypeDevice)
        driver = static_cast<PDEVICE_OBJECT>(io_object)->DriverObject;
    else if (type == kTypeDriver)
        driver = static_cast<PDRIVER_OBJECT>(io_object);
    if (!driver) return {};
    std::string name = to_utf8(&driver->DriverName);
    const std::string prefix = "\\Driver\\";
    if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
    return name;
}

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

PIRP NTAPI IoAllocateIrp(CCHAR stack_size, BOOLEAN) { return allocate_irp(stack_size); }

VOID NTAPI IoFreeIrp(PIRP irp) {
    if (!irp) return;
    // A non-null HostPrivate marks a request the host made, whose memory is released through the
    // quarantine instead.
    if (irp->Type != kTypeIrp || irp->HostPrivate) {
        debug_line("*** IoFreeIrp: not an IRP the driver allocated");
        return;
    }
    irp->Type = 0;
    std::free(irp);
}

NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (!device || !irp || irp->Type != kTypeIrp) return STATUS_INVALID_PARAMETER;
    // Location 1 is the lowest, so a further call would step below the stack. An IRP with one
    // location starts at 2, reaches 1 on the first call and is refused here on the second.
    if (irp->CurrentLocation <= 1) {
        debug_line("*** IoCallDriver: no stack location left (NO_MORE_IRP_STACK_LOCATIONS)");
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        irp->IoStatus.Information = 0;
        // Completing it here lets the drivers above run their completion routines, so the caller
        // must not complete the request again.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_STATE;
    }
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    loc->DeviceObject = device;
    // Read only after the step down, since the major function is the one the caller placed in the
    // next location.
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[loc->MajorFunction];
    return dispatch(device, irp);
}

VOID NTAPI IoCompleteRequest(PIRP irp, CCHAR) {
    if (!irp) return;
    if (irp->Type != kTypeIrp) {
        debug_line("*** IoCompleteRequest: not an IRP");
        return;
    }
    auto rec = static_cast<IrpRec*>(irp->HostPrivate);
    // The atomic exchange lets exactly one of two racing completions through. An IRP without a
    // record has no such check.
    if (rec && rec->completed.exchange(true)) {
        debug_line(
            "*** IoCompleteRequest: request completed twice (MULTIPLE_IRP_COMPLETE_REQUESTS); "
            "the second completion is ignored");
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        debug_line("*** IoCompleteRequest: completed with STATUS_PENDING");
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    if (InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&irp->CancelRoutine), nullptr)) {
        debug_line("*** IoCompleteRequest: completed with a cancel routine still set");
    }
    // Walks up from the current location to the top. With StackCount 2 and CurrentLocation 1 it
    // visits locations 1 and 2 and stops at 3.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (loc->Control & SL_PENDING_RETURNED) != 0;
        // Steps up before the routine runs, because a routine is stored in the location below the
        // driver that set it. That driver then sees its own location as current; loc still points
        // at the one just left.
        IoSkipCurrentIrpStackLocation(irp);
        if (should_invoke(loc, irp)) {
            // The device of the driver that set the routine, or null when the request's originator
            // set it and has no location of its own.
            PDEVICE_OBJECT upper =
                irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
            NTSTATUS st = loc->CompletionRoutine(upper, irp, loc->Context);
            // After this answer the IRP itself is not touched again: a driver that allocated it
            // may already have freed it in the routine.
            if (st == STATUS_MORE_PROCESSING_REQUIRED) {
                // The routine owns the request again and will complete it later.
                if (rec) rec->completed = false;
                return;
            }
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine to do it, the pending mark is carried up here, so that the next
            // location's PendingReturned is right. A routine that is invoked must mark the IRP
            // itself.
            IoMarkIrpPending(irp);
        }
    }
    finish_irp(irp);
}

// The exchange settles who owns a request: of a canceller and a remover that both swap in null,
// only one gets the old routine back.
PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    if (!irp) return nullptr;
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&irp->CancelRoutine), reinterpret_cast<PVOID>(routine)));
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL irql) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_cancel_lock);
    if (irql) *irql = old;
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

BOOLEAN NTAPI IoCancelIrp(PIRP irp) {
    if (!irp || irp->Type != kTypeIrp) return FALSE;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken, while IoCsqInsertIrp sets its routine before it reads
    // Cancel. So a cancellation racing an insertion is noticed by at least one side.
    irp->Cancel = TRUE;
    auto routine = IoSetCancelRoutine(irp, nullptr);
    // FALSE means only the flag was set: nobody offered a routine, and the request's holder has to
    // notice Cancel itself.
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // Stored before the call because the routine needs it to release the lock at the right IRQL.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    // The routine releases the cancel spin lock.
    routine(device, irp);
    return TRUE;
}

BOOLEAN NTAPI IoIs32bitProcess(PIRP irp) {
    if (irp && irp->Type == kTypeIrp) {
        // The request's own record wins; the calling thread's client is consulted only when there
        // is none, and without either the answer is FALSE.
        auto rec = static_cast<IrpRec*>(irp->HostPrivate);
        if (rec) return rec->is32bit;
    }
    const ClientIdentity* who = current_client();
    return who && who->is32bit;
}

// ---- Cancel-safe queues ----

NTSTATUS NTAPI IoCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                               PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire, PIO_CSQ_RELEASE_LOCK release,
                               PIO_CSQ_COMPLETE_CANCELED_IRP complete_canceled) {
    if (!csq || !insert || !remove || !peek || !acquire || !release || !complete_canceled)
        return STATUS_INVALID_PARAMETER;
    csq->Type = IO_TYPE_CSQ;
    csq->CsqInsertIrp = insert;
    csq->CsqRemoveIrp = remove;
    csq->CsqPeekNextIrp = peek;
    csq->CsqAcquireLock = acquire;
    csq->CsqReleaseLock = release;
    csq->CsqCompleteCanceledIrp = complete_canceled;
    csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

}  // extern "C"

namespace {

// DriverContext[3] of a queued IRP names its queue, or its context when the caller gave one.
PIO_CSQ csq_of(PIRP irp, PIO_CSQ_IRP_CONTEXT* context) {
    void* tag = irp->Tail.Overlay.DriverContext[3];
    *context = nullptr;
    if (!tag) return nullptr;
    // Queue and context both begin with a ULONG type, so reading the first field is enough to tell
    // which one the tag points to.
    if (*static_cast<ULONG*>(tag) == IO_TYPE_CSQ_IRP_CONTEXT) {
        *context = static_cast<PIO_CSQ_IRP_CONTEXT>(tag);
        return (*context)->Csq;
    }
    return static_cast<PIO_CSQ>(tag);
}

void NTAPI csq_cancel(PDEVICE_OBJECT, PIRP irp) {
    // The cancel lock is released before the queue's lock is taken, so the two are never nested
    // here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PIO_CSQ_IRP_CONTEXT context;
    PIO_CSQ csq = csq_of(irp, &context);
    if (!csq) return;
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, irp);
    if (context) context->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
}

// With the queue's lock held: takes irp off the queue unless its cancellation already began.
bool csq_claim(PIO_CSQ csq, PIRP irp) {
    // A non-null result means cancellation has not taken the routine and can no longer do so. On
    // null the IRP stays queued, for csq_cancel to remove once it gets the queue's lock.
    if (!IoSetCancelRoutine(irp, nullptr)) return false;  // the cancel routine owns it
    PIO_CSQ_IRP_CONTEXT context;
    csq_of(irp, &context);
    csq->CsqRemoveIrp(csq, irp);
    if (context) context->Irp = nullptr;
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    return true;
}

}  // namespace

extern "C" {

VOID NTAPI IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context) {
    if (!csq || !irp) return;
    // The tag must be in place before csq_cancel is set below, since that routine finds its queue
    // through it.
    if (context) {
        context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
        context->Irp = irp;
        context->Csq = csq;
        irp->Tail.Overlay.DriverContext[3] = context;
    } else {
        irp->Tail.Overlay.DriverContext[3] = csq;
    }
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    IoSetCancelRoutine(irp, csq_cancel);
    // If Cancel is set but the routine is already gone, csq_cancel is running and waits for the
    // queue's lock. The insertion then goes ahead, so that its removal finds the IRP on the queue.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before it reached the queue: complete it as cancelled right away.
        if (context) context->Irp = nullptr;
        irp->Tail.Overlay.DriverContext[3] = nullptr;
        csq->CsqReleaseLock(csq, irql);
        csq->CsqCompleteCanceledIrp(csq, irp);
        return;
    }
    // Marked before the lock is released, because another thread may then remove and complete the
    // request at once.
    IoMarkIrpPending(irp);
    csq->CsqInsertIrp(csq, irp);
    csq->CsqReleaseLock(csq, irql);
}

PIRP NTAPI IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peek_context) {
    if (!csq) return nullptr;
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    // Peeking resumes after each IRP that could not be claimed, so requests being cancelled are
    // passed over and the next live one is returned, or null.
    PIRP irp = csq->CsqPeekNextIrp(csq, nullptr, peek_context);
    while (irp && !csq_claim(csq, irp)) irp = csq->CsqPeekNextIrp(csq, irp, peek_context);
    csq->CsqReleaseLock(csq, irql);
    return irp;
}

PIRP NTAPI IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context) {
    if (!csq || !context) return nullptr;
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    // Null once the request has been removed or cancelled, as both clear it under this lock, so a
    // stale context yields null.
    PIRP irp = context->Irp;
    if (irp && !csq_claim(csq, irp)) irp = nullptr;
    csq->CsqReleaseLock(csq, irql);
    return irp;
}

// ---- MDLs ----

PMDL NTAPI IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN, PIRP irp) {
    auto mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
    if (!mdl) return nullptr;
    mdl->Size = CSHORT(sizeof(MDL));
    mdl->StartVa = va;
    mdl->ByteCount = length;
    if (irp) {
        // A secondary MDL goes to the end of the request's chain; if the request has no MDL yet,
        // it is returned unlinked.
        if (secondary && irp->MdlAddress) {
            PMDL last = irp->MdlAddress;
            while (last->Next) last = last->Next;
            last->Next = mdl;
        } else if (!secondary) {
            irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL mdl) {
    if (!mdl) return;
    if (mdl->MdlFlags & kMdlHostOwned) {
        debug_line("*** IoFreeMdl: the MDL of a caller's buffer belongs to the I/O manager");
        return;
    }
    // Frees this MDL alone: neither the buffer it describes nor the MDLs chained after it.
    std::free(mdl);
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL mdl) {
    if (!mdl) return;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
    if (!mdl) return nullptr;
    // The address is worked out once and kept; later calls, and calls after
    // MmBuildMdlForNonPagedPool, return the stored one without setting the mapped flag.
    if (!mdl->MappedSystemVa) {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

}  // extern "C"
