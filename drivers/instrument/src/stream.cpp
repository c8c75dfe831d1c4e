// The stream channel: bulk reads and writes through the 64 KiB DMA common buffer, one transfer at
// a time, under control of stream-control messages. The stream lock guards the two queues'
// take-offs, the flags (when to start: mailbox_rules.h) and the request in progress; requests are
// completed after it is released.
#include "qorpxi.h"

namespace {

using qorpxi::Side;

PQORPXI_QUEUE queue_of(PDEVICE_EXTENSION ext, Side side) {
    return side == Side::read ? &ext->stream_reads : &ext->stream_writes;
}

bool queued(PQORPXI_QUEUE q) {
    KIRQL irql;
    KeAcquireSpinLock(&q->lock, &irql);
    bool any = !IsListEmpty(&q->requests);
    KeReleaseSpinLock(&q->lock, irql);
    return any;
}

// With the stream lock held: the oldest request of `side` becomes the transfer in progress, its
// stream request message queued for the worker. A request that cannot start is returned to be
// completed with STATUS_INSUFFICIENT_RESOURCES, and the flags say nothing is in progress.
PIRP start_stream_transfer(PDEVICE_EXTENSION ext, Side side) {
    PIRP irp = IoCsqRemoveNextIrp(&queue_of(ext, side)->csq, nullptr);
    if (!irp) return nullptr;
    ULONG length = qorpxi::transfer_length(request_length(irp));
    if (side == Side::write) {
        PVOID data = request_buffer(irp);
        if (!data && length) return irp;
        if (length) RtlCopyMemory(ext->common_va, data, length);
    }
    PCONTROL_RECORD r = take_control_record(driver_data(ext->driver));
    if (!r) return irp;
    ext->stream_in_progress = irp;
    ext->stream_flags.started(side);
    uint32_t(&words)[qorpxi::kStreamRequestWords] =
        *reinterpret_cast<uint32_t(*)[qorpxi::kStreamRequestWords]>(r->words);
    qorpxi::stream_request(words, side == Side::read, ULONGLONG(ext->common_bus.QuadPart), length);
    r->length = qorpxi::kStreamRequestWords * 4;
    KIRQL irql;
    KeAcquireSpinLock(&ext->outgoing_controls_lock, &irql);
    InsertTailList(&ext->outgoing_controls, &r->links);
    KeReleaseSpinLock(&ext->outgoing_controls_lock, irql);
    KeSetEvent(&ext->wake, QORPXI_WAKE_DEVICE, FALSE);
    return nullptr;
}

// With the stream lock held: the instrument is ready on `side` and nothing is in progress; starts
// the oldest request of that side, then, while none starts, whatever else the flags allow. A
// request that could not start goes to `failed` (IRPs through Tail.Overlay.ListEntry) and leaves the
// instrument as ready as it was.
void start_ready(PDEVICE_EXTENSION ext, Side side, PLIST_ENTRY failed) {
    for (;;) {
        PIRP bad = start_stream_transfer(ext, side);
        if (ext->stream_in_progress) return;
        (side == Side::read ? ext->stream_flags.ready_read : ext->stream_flags.ready_write) = true;
        if (bad) InsertTailList(failed, &bad->Tail.Overlay.ListEntry);
        side = ext->stream_flags.on_end(queued(&ext->stream_reads), queued(&ext->stream_writes));
        if (side == Side::none) return;
    }
}

// With the stream lock held: after a transfer ended, starts the next one the flags allow.
void start_next(PDEVICE_EXTENSION ext, PLIST_ENTRY failed) {
    Side side = ext->stream_flags.on_end(queued(&ext->stream_reads), queued(&ext->stream_writes));
    if (side != Side::none) start_ready(ext, side, failed);
}

void complete_failed(PLIST_ENTRY failed) {
    while (!IsListEmpty(failed))
        complete_request(CONTAINING_RECORD(RemoveHeadList(failed), IRP, Tail.Overlay.ListEntry),
                         STATUS_INSUFFICIENT_RESOURCES, 0);
}

// Queues a stream request; starts it when the instrument is ready on its side and nothing is in
// progress. Behind a transfer whose request message still waits to be sent (the worker gave up
// asking the instrument for the mailbox), it wakes the worker to try again.
NTSTATUS queue_stream(PDEVICE_EXTENSION ext, PIRP irp, Side side) {
    LIST_ENTRY failed;
    InitializeListHead(&failed);
    ExAcquireFastMutex(&ext->stream_lock);
    IoCsqInsertIrp(&queue_of(ext, side)->csq, irp, nullptr);
    if (ext->stream_flags.on_queued(side))
        start_ready(ext, side, &failed);
    else if (!IsListEmpty(&ext->outgoing_controls))  // looked at without its lock, as the worker does
        KeSetEvent(&ext->wake, QORPXI_WAKE_DEVICE, FALSE);
    ExReleaseFastMutex(&ext->stream_lock);
    complete_failed(&failed);
    return STATUS_PENDING;
}

// With the stream lock held: the transfer of `irp` ended with `count` bytes; a read takes them
// out of the common buffer now, before the next transfer may fill it (a write copies its data in
// as it starts). The status to complete it with.
NTSTATUS take_transfer(PDEVICE_EXTENSION ext, PIRP irp, ULONG count) {
    PVOID out = request_buffer(irp);
    if (!out && count) return STATUS_INSUFFICIENT_RESOURCES;
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ && count)
        RtlCopyMemory(out, ext->common_va, count);
    return STATUS_SUCCESS;
}

// With the stream lock held: takes the request in progress off (null when it was cancelled while
// the instrument had it) and lets the next one start.
PIRP end_transfer(PDEVICE_EXTENSION ext, PLIST_ENTRY failed) {
    PIRP irp = ext->stream_in_progress;
    ext->stream_in_progress = nullptr;
    start_next(ext, failed);
    return irp;
}

// With the stream lock held: the transfer in progress ends without the instrument's answer; the
// instrument is ready on its side again. Returns its request, if it still had one.
PIRP end_unanswered(PDEVICE_EXTENSION ext, PLIST_ENTRY failed) {
    PIRP irp = ext->stream_in_progress;
    ext->stream_in_progress = nullptr;
    Side next = ext->stream_flags.on_unanswered(queued(&ext->stream_reads), queued(&ext->stream_writes));
    if (next != Side::none) start_ready(ext, next, failed);
    return irp;
}

}  // namespace

// Queued; pending until its transfer ends or it is cancelled.
NTSTATUS stream_read(PDEVICE_EXTENSION ext, PIRP irp) { return queue_stream(ext, irp, Side::read); }

// Queued; its data goes to the common buffer when its transfer starts.
NTSTATUS stream_write(PDEVICE_EXTENSION ext, PIRP irp) { return queue_stream(ext, irp, Side::write); }

void handle_control(PDEVICE_EXTENSION ext, PCONTROL_RECORD record) {
    LIST_ENTRY failed;
    InitializeListHead(&failed);
    PIRP done = nullptr;
    ULONG count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&ext->stream_lock);
    switch (qorpxi::control_of(record->words[0], record->words[1])) {
    case qorpxi::Control::transfer_done:
        // The answer ends the transfer even when its request was cancelled meanwhile: no other
        // transfer starts while the instrument may still be moving the common buffer.
        if (ext->stream_flags.busy) {
            if (PIRP irp = ext->stream_in_progress) {
                count = qorpxi::transfer_count(record->words[5], qorpxi::transfer_length(request_length(irp)));
                status = take_transfer(ext, irp, count);
            }
            done = end_transfer(ext, &failed);
        }
        break;
    case qorpxi::Control::ready_read:
    case qorpxi::Control::ready_write: {
        Side side = qorpxi::control_of(record->words[0], 0) == qorpxi::Control::ready_read ? Side::read : Side::write;
        if (ext->stream_flags.on_ready(side, queued(queue_of(ext, side)))) start_ready(ext, side, &failed);
        break;
    }
    case qorpxi::Control::none: break;
    }
    ExReleaseFastMutex(&ext->stream_lock);
    if (done) complete_request(done, status, NT_SUCCESS(status) ? count : 0);
    complete_failed(&failed);
}

void stream_unanswered(PDEVICE_EXTENSION ext) {
    LIST_ENTRY failed;
    InitializeListHead(&failed);
    PIRP irp = nullptr;
    ExAcquireFastMutex(&ext->stream_lock);
    if (ext->stream_flags.busy) irp = end_unanswered(ext, &failed);
    ExReleaseFastMutex(&ext->stream_lock);
    if (irp) complete_request(irp, STATUS_IO_TIMEOUT, 0);
    complete_failed(&failed);
}

// Clears both ready flags and cancels every stream request, the one in progress included, with
// the stream request message that was not sent yet.
void reset_stream(PDEVICE_EXTENSION ext) {
    ExAcquireFastMutex(&ext->stream_lock);
    ext->stream_flags.reset();
    queue_cancel_all(&ext->stream_reads);
    queue_cancel_all(&ext->stream_writes);
    PIRP irp = ext->stream_in_progress;
    ext->stream_in_progress = nullptr;
    if (irp) {
        drop_outgoing_controls(ext);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        log_event(QORPXI_MSG_RESET_IN_PROGRESS, ext->fdo, irp);
    }
    ExReleaseFastMutex(&ext->stream_lock);
    if (irp) complete_request(irp, STATUS_CANCELLED, 0);
}

// Cancels the stream channel's queued reads, then writes, and the transfer in progress. A transfer
// whose request message was not sent yet ends with it (the instrument never saw it, so it is still
// ready on that side); one the instrument has stays in progress, without its request, until the
// instrument answers it.
void clean_stream(PDEVICE_EXTENSION ext) {
    LIST_ENTRY failed;
    InitializeListHead(&failed);
    queue_cancel_all(&ext->stream_reads);
    queue_cancel_all(&ext->stream_writes);
    ExAcquireFastMutex(&ext->stream_lock);
    PIRP irp = ext->stream_in_progress;
    ext->stream_in_progress = nullptr;
    if (ext->stream_flags.busy && drop_outgoing_controls(ext)) end_unanswered(ext, &failed);
    ExReleaseFastMutex(&ext->stream_lock);
    complete_failed(&failed);
    if (irp) {
        QORPXI_PRINT("clean_stream", "slot %d, Woah!! We have an IRP (%p) in progress!!! %wZ ", int(ext->slot), irp,
                     &IoGetCurrentIrpStackLocation(irp)->FileObject->FileName);
        complete_request(irp, STATUS_CANCELLED, 0);
    }
}
