// Read and write dispatch by channel, the interrupt, the time-out DPCs, the mailbox worker and
// the channel cleanups. The message, event and stream transfers themselves (the mailbox protocol)
// are not served yet: their reads and writes complete with STATUS_NOT_IMPLEMENTED, and the worker
// only waits for its wake event until it is told to stop.
#include "qorpxi.h"

namespace {

PDEVICE_EXTENSION ext_of(PDEVICE_OBJECT dev) { return static_cast<PDEVICE_EXTENSION>(dev->DeviceExtension); }

ULONG_PTR channel_of(PIRP irp) {
    return reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
}

// A read or write on channel 0 (the FDO opened by its device name) or an unknown code.
NTSTATUS not_a_channel(PDEVICE_EXTENSION ext, PIRP irp, const char* routine, int line) {
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    log_event(STATUS_NOT_IMPLEMENTED, ext->fdo, irp);
    complete_request(irp, STATUS_NOT_IMPLEMENTED, 0);
    DbgPrint("QORPXI %s:%d: returning status %08x\n", routine, line, unsigned(STATUS_NOT_IMPLEMENTED));
    return STATUS_NOT_IMPLEMENTED;
}

// Returns every record of a list to its pool, under the list's mutex.
void drain_records(PLIST_ENTRY list, PFAST_MUTEX lock, PNPAGED_LOOKASIDE_LIST pool) {
    ExAcquireFastMutex(lock);
    while (!IsListEmpty(list)) ExFreeToNPagedLookasideList(pool, RemoveHeadList(list));
    ExReleaseFastMutex(lock);
}

}  // namespace

// Registers channel: the window's registers (or not supported without one). Message, event and
// stream: not served yet. Anything else: STATUS_NOT_IMPLEMENTED, logged.
NTSTATUS NTAPI QORPXI_Read(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_EXTENSION ext = ext_of(fdo);
    ULONG_PTR channel = channel_of(irp);
    switch (channel) {
    case QORPXI_CHANNEL_REGISTERS:
        if (ext->window_present) return directregs_read(ext, irp);
        DbgPrint("QORPXI %s: read registers not supported\n", "QORPXI_Read");
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: read registers not supported", "QORPXI_Read");
        return complete_request(irp, STATUS_NOT_IMPLEMENTED, 0);
    case QORPXI_CHANNEL_MESSAGE:
    case QORPXI_CHANNEL_EVENT:
    case QORPXI_CHANNEL_STREAM: return channel_read(ext, irp, channel);
    default: return not_a_channel(ext, irp, "QORPXI_Read", 979);
    }
}

// As QORPXI_Read, for writes.
NTSTATUS NTAPI QORPXI_Write(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_EXTENSION ext = ext_of(fdo);
    ULONG_PTR channel = channel_of(irp);
    switch (channel) {
    case QORPXI_CHANNEL_REGISTERS:
        if (ext->window_present) return directregs_write(ext, irp);
        DbgPrint("QORPXI %s: write registers not supported\n", "QORPXI_Write");
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: write registers not supported", "QORPXI_Write");
        return complete_request(irp, STATUS_NOT_IMPLEMENTED, 0);
    case QORPXI_CHANNEL_MESSAGE:
    case QORPXI_CHANNEL_EVENT:
    case QORPXI_CHANNEL_STREAM: return channel_write(ext, irp, channel);
    default: return not_a_channel(ext, irp, "QORPXI_Write", 1064);
    }
}

// Not served yet: completes at once with STATUS_NOT_IMPLEMENTED and 0 bytes.
NTSTATUS channel_read(PDEVICE_EXTENSION, PIRP irp, ULONG_PTR) { return complete_request(irp, STATUS_NOT_IMPLEMENTED, 0); }

// Not served yet: completes at once with STATUS_NOT_IMPLEMENTED and 0 bytes.
NTSTATUS channel_write(PDEVICE_EXTENSION, PIRP irp, ULONG_PTR) { return complete_request(irp, STATUS_NOT_IMPLEMENTED, 0); }

// Runs while the run flag is set, waking on the interrupt's DPC, new work and sleep, at least
// every 5 seconds. The mailbox protocol is not run yet.
VOID NTAPI mailbox_worker(PVOID context) {
    auto ext = static_cast<PDEVICE_EXTENSION>(context);
    while (ext->run) {
        LARGE_INTEGER wait;
        wait.QuadPart = -50000000LL;
        KeWaitForSingleObject(&ext->wake, Executive, KernelMode, FALSE, &wait);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Claims the interrupt only when this instrument raised it: acknowledges it and queues the DPC.
BOOLEAN NTAPI QORPXI_Isr(PKINTERRUPT, PVOID context) {
    auto ext = static_cast<PDEVICE_EXTENSION>(context);
    if (!(READ_REGISTER_ULONG(ext->control + QORPXI_REG_INTERRUPT) & 1)) return FALSE;
    WRITE_REGISTER_ULONG(ext->control + QORPXI_REG_INTERRUPT, QORPXI_INTERRUPTS_ON);
    KeMemoryBarrier();
    IoRequestDpc(ext->fdo, nullptr, ext);
    return TRUE;
}

VOID NTAPI QORPXI_DpcForIsr(PKDPC, PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<PDEVICE_EXTENSION>(context)->wake, 2, FALSE);
}

// Times out the oldest queued message read.
VOID NTAPI reader_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto ext = static_cast<PDEVICE_EXTENSION>(context);
    PIRP irp = IoCsqRemoveNextIrp(&ext->message_reads.csq, nullptr);
    DbgPrint("QORPXI %s: timeout! slot %d Irp %p\n", "reader_dpc", int(ext->slot), irp);
    if (irp) complete_request(irp, STATUS_IO_TIMEOUT, 0);
}

// Times out the oldest queued message write.
VOID NTAPI writer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto ext = static_cast<PDEVICE_EXTENSION>(context);
    PIRP irp = IoCsqRemoveNextIrp(&ext->message_writes.csq, nullptr);
    DbgPrint("QORPXI %s: timeout! slot %d Irp %p\n", "writer_dpc", int(ext->slot), irp);
    if (irp) complete_request(irp, STATUS_IO_TIMEOUT, 0);
}

// Cancels the message channel's queued writes, then reads; drops stored messages and outgoing
// control records.
void clean_message(PDEVICE_EXTENSION ext) {
    queue_cancel_all(&ext->message_writes);
    queue_cancel_all(&ext->message_reads);
    PDRIVER_DATA data = driver_data(ext->driver);
    if (data && data->message_pool_ready)
        drain_records(&ext->received_messages, &ext->received_messages_lock, &data->message_pool);
    if (!data) return;
    KIRQL irql;
    KeAcquireSpinLock(&ext->outgoing_controls_lock, &irql);
    while (!IsListEmpty(&ext->outgoing_controls))
        ExFreeToNPagedLookasideList(&data->control_pool, RemoveHeadList(&ext->outgoing_controls));
    KeReleaseSpinLock(&ext->outgoing_controls_lock, irql);
}

// Cancels the event channel's queued reads and drops stored events.
void clean_event(PDEVICE_EXTENSION ext) {
    queue_cancel_all(&ext->event_reads);
    PDRIVER_DATA data = driver_data(ext->driver);
    if (data && data->message_pool_ready) drain_records(&ext->received_events, &ext->received_events_lock, &data->message_pool);
}

// Cancels the stream channel's queued reads, then writes, and the transfer in progress; the ready
// flags stay.
void clean_stream(PDEVICE_EXTENSION ext) {
    queue_cancel_all(&ext->stream_reads);
    queue_cancel_all(&ext->stream_writes);
    ExAcquireFastMutex(&ext->stream_lock);
    PIRP in_progress = ext->stream_in_progress;
    ext->stream_in_progress = nullptr;
    ExReleaseFastMutex(&ext->stream_lock);
    if (in_progress) {
        DbgPrint("QORPXI %s: slot %d, Woah!! We have an IRP (%p) in progress!!! %wZ \n", "clean_stream", int(ext->slot),
                 in_progress, &IoGetCurrentIrpStackLocation(in_progress)->FileObject->FileName);
        complete_request(in_progress, STATUS_CANCELLED, 0);
    }
}

// Clears both ready flags and cancels every stream request, the one in progress included.
void reset_stream(PDEVICE_EXTENSION ext) {
    ExAcquireFastMutex(&ext->stream_lock);
    ext->ready_for_read = 0;
    ext->ready_for_write = 0;
    queue_cancel_all(&ext->stream_reads);
    queue_cancel_all(&ext->stream_writes);
    if (PIRP irp = ext->stream_in_progress) {
        ext->stream_in_progress = nullptr;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        log_event(QORPXI_MSG_RESET_IN_PROGRESS, ext->fdo, irp);
        complete_request(irp, STATUS_CANCELLED, 0);
    }
    ExReleaseFastMutex(&ext->stream_lock);
}
