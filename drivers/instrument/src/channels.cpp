// The message and event channels: their queues, stored messages and the message channel's two
// 6-second timers; their cleanups. A read or write answered at once returns its status and bytes
// for the dispatch routine to complete; a queued one returns STATUS_PENDING.
#include "qorpxi.h"

namespace {

// A refused length: printed and logged with the request.
NTSTATUS refuse(PDEVICE_EXTENSION ext, PIRP irp, NTSTATUS st, const char* routine, int line) {
    irp->IoStatus.Status = st;
    log_event(st, ext->fdo, irp);
    DbgPrint("QORPXI %s:%d: returning status %08x\n", routine, line, unsigned(st));
    return st;
}

constexpr LONGLONG kTimerWait = -60000000LL;  // 6 seconds, relative

void start_timer(PKTIMER timer, PKDPC dpc) {
    LARGE_INTEGER due;
    due.QuadPart = kTimerWait;
    KeSetTimer(timer, due, dpc);
}

// Copies a stored or arriving message into a read: its status, and in `copied` the bytes.
NTSTATUS copy_message(PIRP irp, const UCHAR* bytes, ULONG length, ULONG_PTR& copied) {
    PVOID out = request_buffer(irp);
    if (!out) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG room = request_length(irp);
    if (length > room) length = room;
    RtlCopyMemory(out, bytes, length);
    copied = length;
    return STATUS_SUCCESS;
}

// What the message and event channels share: a read queue, a list of stored messages and its
// mutex, and for the message channel the reader timer.
struct Inbox {
    PQORPXI_QUEUE reads;
    PLIST_ENTRY stored;
    PFAST_MUTEX lock;
    PKTIMER timer;  // null: reads wait without limit
    PKDPC dpc;
};

Inbox inbox(PDEVICE_EXTENSION ext, bool event) {
    if (event) return {&ext->event_reads, &ext->received_events, &ext->received_events_lock, nullptr, nullptr};
    return {&ext->message_reads, &ext->received_messages, &ext->received_messages_lock, &ext->reader_timer,
            &ext->reader_dpc};
}

// A read of at least the message size: the oldest stored message at once, else queued.
NTSTATUS read_inbox(PDEVICE_EXTENSION ext, PIRP irp, const Inbox& box, ULONG_PTR& bytes) {
    if (request_length(irp) < ext->message_size) {
        QORPXI_PRINT("QORPXI_Read", "device 0x%p len %d < max %d", ext->fdo, int(request_length(irp)),
                     int(ext->message_size));
        return refuse(ext, irp, STATUS_BUFFER_TOO_SMALL, "QORPXI_Read", 986);
    }
    ExAcquireFastMutex(box.lock);
    if (!IsListEmpty(box.stored)) {
        PMESSAGE_RECORD r = CONTAINING_RECORD(RemoveHeadList(box.stored), MESSAGE_RECORD, links);
        ExReleaseFastMutex(box.lock);
        NTSTATUS st = copy_message(irp, r->bytes, r->length, bytes);
        give_message_record(driver_data(ext->driver), r);
        return st;
    }
    if (box.timer) start_timer(box.timer, box.dpc);
    IoCsqInsertIrp(&box.reads->csq, irp, nullptr);
    ExReleaseFastMutex(box.lock);
    return STATUS_PENDING;
}

// Times out the oldest request of a queue.
void time_out(PDEVICE_EXTENSION ext, PQORPXI_QUEUE q, const char* routine) {
    PIRP irp = IoCsqRemoveNextIrp(&q->csq, nullptr);
    QORPXI_PRINT(routine, "timeout! slot %d Irp %p", int(ext->slot), irp);
    if (irp) complete_request(irp, STATUS_IO_TIMEOUT, 0);
}

}  // namespace

// A read shorter than the message size fails at once (STATUS_BUFFER_TOO_SMALL); otherwise the
// oldest stored message, or pending until one arrives or the reader timer expires.
NTSTATUS message_read(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    return read_inbox(ext, irp, inbox(ext, false), bytes);
}

// As message_read, without a time-out.
NTSTATUS event_read(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    return read_inbox(ext, irp, inbox(ext, true), bytes);
}

// A write longer than the message size fails at once (STATUS_BUFFER_OVERFLOW); otherwise queued
// for the worker, pending until sent or the writer timer expires.
NTSTATUS message_write(PDEVICE_EXTENSION ext, PIRP irp) {
    if (request_length(irp) > ext->message_size) {
        QORPXI_PRINT("QORPXI_Write", "device 0x%p len %d > max %d", ext->fdo, int(request_length(irp)),
                     int(ext->message_size));
        return refuse(ext, irp, STATUS_BUFFER_OVERFLOW, "QORPXI_Write", 1071);
    }
    start_timer(&ext->writer_timer, &ext->writer_dpc);
    IoCsqInsertIrp(&ext->message_writes.csq, irp, nullptr);
    KeSetEvent(&ext->wake, QORPXI_WAKE_MESSAGE_WRITE, FALSE);
    return STATUS_PENDING;
}

// Not supported: STATUS_NOT_IMPLEMENTED, logged.
NTSTATUS event_write(PDEVICE_EXTENSION ext) {
    QORPXI_PRINT("QORPXI_Write", "write events not supported");
    log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: write events not supported", "QORPXI_Write");
    return STATUS_NOT_IMPLEMENTED;
}

bool deliver_message(PDEVICE_EXTENSION ext, const ULONG* words, ULONG length, bool event) {
    Inbox box = inbox(ext, event);
    auto bytes = reinterpret_cast<const UCHAR*>(words);
    ExAcquireFastMutex(box.lock);
    if (PIRP irp = IoCsqRemoveNextIrp(&box.reads->csq, nullptr)) {
        ExReleaseFastMutex(box.lock);
        if (box.timer) KeCancelTimer(box.timer);
        ULONG_PTR copied = 0;
        NTSTATUS st = copy_message(irp, bytes, length, copied);
        complete_request(irp, st, copied);
        return true;
    }
    PMESSAGE_RECORD r = take_message_record(driver_data(ext->driver), ext->message_size);
    if (r) {
        r->length = length;
        RtlCopyMemory(r->bytes, bytes, length);
        InsertTailList(box.stored, &r->links);
    }
    ExReleaseFastMutex(box.lock);
    return r != nullptr;
}

// Times out the oldest queued message read.
VOID NTAPI reader_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto ext = static_cast<PDEVICE_EXTENSION>(context);
    time_out(ext, &ext->message_reads, "reader_dpc");
}

// Times out the oldest queued message write.
VOID NTAPI writer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto ext = static_cast<PDEVICE_EXTENSION>(context);
    time_out(ext, &ext->message_writes, "writer_dpc");
}

// Cancels the message channel's queued writes, then reads, and drops stored messages. The
// outgoing control records are the stream channel's and stay queued.
void clean_message(PDEVICE_EXTENSION ext) {
    queue_cancel_all(&ext->message_writes);
    queue_cancel_all(&ext->message_reads);
    ExAcquireFastMutex(&ext->received_messages_lock);
    give_message_records(driver_data(ext->driver), &ext->received_messages);
    ExReleaseFastMutex(&ext->received_messages_lock);
}

// Cancels the event channel's queued reads and drops stored events.
void clean_event(PDEVICE_EXTENSION ext) {
    queue_cancel_all(&ext->event_reads);
    ExAcquireFastMutex(&ext->received_events_lock);
    give_message_records(driver_data(ext->driver), &ext->received_events);
    ExReleaseFastMutex(&ext->received_events_lock);
}
