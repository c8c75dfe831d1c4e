// Read and write dispatch by channel; the message and event channels with their queues, stored
// messages and the message channel's two 6-second timers; their cleanups.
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

// A refused length: printed, logged with the request, completed with 0 bytes.
NTSTATUS refuse(PDEVICE_EXTENSION ext, PIRP irp, NTSTATUS st, const char* routine, int line) {
    irp->IoStatus.Status = st;
    log_event(st, ext->fdo, irp);
    complete_request(irp, st, 0);
    DbgPrint("QORPXI %s:%d: returning status %08x\n", routine, line, unsigned(st));
    return st;
}

constexpr LONGLONG kTimerWait = -60000000LL;  // 6 seconds, relative

void start_timer(PKTIMER timer, PKDPC dpc) {
    LARGE_INTEGER due;
    due.QuadPart = kTimerWait;
    KeSetTimer(timer, due, dpc);
}

// Copies a stored or arriving message into a read and completes it.
void complete_read(PIRP irp, const UCHAR* bytes, ULONG length) {
    PVOID out = request_buffer(irp);
    if (!out) {
        complete_request(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    ULONG room = request_length(irp);
    if (length > room) length = room;
    RtlCopyMemory(out, bytes, length);
    complete_request(irp, STATUS_SUCCESS, length);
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
NTSTATUS read_inbox(PDEVICE_EXTENSION ext, PIRP irp, const Inbox& box) {
    if (request_length(irp) < ext->message_size) {
        DbgPrint("QORPXI %s: device 0x%p len %d < max %d\n", "QORPXI_Read", ext->fdo, int(request_length(irp)),
                 int(ext->message_size));
        return refuse(ext, irp, STATUS_BUFFER_TOO_SMALL, "QORPXI_Read", 986);
    }
    ExAcquireFastMutex(box.lock);
    if (!IsListEmpty(box.stored)) {
        PMESSAGE_RECORD r = CONTAINING_RECORD(RemoveHeadList(box.stored), MESSAGE_RECORD, links);
        ExReleaseFastMutex(box.lock);
        complete_read(irp, r->bytes, r->length);
        give_message_record(driver_data(ext->driver), r);
        return STATUS_SUCCESS;
    }
    if (box.timer) start_timer(box.timer, box.dpc);
    IoCsqInsertIrp(&box.reads->csq, irp, nullptr);
    ExReleaseFastMutex(box.lock);
    return STATUS_PENDING;
}

// Times out the oldest request of a queue.
void time_out(PDEVICE_EXTENSION ext, PQORPXI_QUEUE q, const char* routine) {
    PIRP irp = IoCsqRemoveNextIrp(&q->csq, nullptr);
    DbgPrint("QORPXI %s: timeout! slot %d Irp %p\n", routine, int(ext->slot), irp);
    if (irp) complete_request(irp, STATUS_IO_TIMEOUT, 0);
}

}  // namespace

PVOID request_buffer(PIRP irp) {
    return irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority) : nullptr;
}

ULONG request_length(PIRP irp) {
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    return loc->MajorFunction == IRP_MJ_WRITE ? loc->Parameters.Write.Length : loc->Parameters.Read.Length;
}

// Registers channel: the window's registers (or not supported without one). Message, event and
// stream: their channel's read. Anything else: STATUS_NOT_IMPLEMENTED, logged.
NTSTATUS NTAPI QORPXI_Read(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_EXTENSION ext = ext_of(fdo);
    switch (channel_of(irp)) {
    case QORPXI_CHANNEL_REGISTERS:
        if (ext->window_present) return directregs_read(ext, irp);
        DbgPrint("QORPXI %s: read registers not supported\n", "QORPXI_Read");
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: read registers not supported", "QORPXI_Read");
        return complete_request(irp, STATUS_NOT_IMPLEMENTED, 0);
    case QORPXI_CHANNEL_MESSAGE: return message_read(ext, irp);
    case QORPXI_CHANNEL_EVENT: return event_read(ext, irp);
    case QORPXI_CHANNEL_STREAM: return stream_read(ext, irp);
    default: return not_a_channel(ext, irp, "QORPXI_Read", 979);
    }
}

// As QORPXI_Read, for writes.
NTSTATUS NTAPI QORPXI_Write(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_EXTENSION ext = ext_of(fdo);
    switch (channel_of(irp)) {
    case QORPXI_CHANNEL_REGISTERS:
        if (ext->window_present) return directregs_write(ext, irp);
        DbgPrint("QORPXI %s: write registers not supported\n", "QORPXI_Write");
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: write registers not supported", "QORPXI_Write");
        return complete_request(irp, STATUS_NOT_IMPLEMENTED, 0);
    case QORPXI_CHANNEL_MESSAGE: return message_write(ext, irp);
    case QORPXI_CHANNEL_EVENT: return event_write(ext, irp);
    case QORPXI_CHANNEL_STREAM: return stream_write(ext, irp);
    default: return not_a_channel(ext, irp, "QORPXI_Write", 1064);
    }
}

// A read shorter than the message size fails at once (STATUS_BUFFER_TOO_SMALL); otherwise the
// oldest stored message, or pending until one arrives or the reader timer expires.
NTSTATUS message_read(PDEVICE_EXTENSION ext, PIRP irp) { return read_inbox(ext, irp, inbox(ext, false)); }

// As message_read, without a time-out.
NTSTATUS event_read(PDEVICE_EXTENSION ext, PIRP irp) { return read_inbox(ext, irp, inbox(ext, true)); }

// A write longer than the message size fails at once (STATUS_BUFFER_OVERFLOW); otherwise queued
// for the worker, pending until sent or the writer timer expires.
NTSTATUS message_write(PDEVICE_EXTENSION ext, PIRP irp) {
    if (request_length(irp) > ext->message_size) {
        DbgPrint("QORPXI %s: device 0x%p len %d > max %d\n", "QORPXI_Write", ext->fdo, int(request_length(irp)),
                 int(ext->message_size));
        return refuse(ext, irp, STATUS_BUFFER_OVERFLOW, "QORPXI_Write", 1071);
    }
    start_timer(&ext->writer_timer, &ext->writer_dpc);
    IoCsqInsertIrp(&ext->message_writes.csq, irp, nullptr);
    KeSetEvent(&ext->wake, 1, FALSE);
    return STATUS_PENDING;
}

// Not supported: STATUS_NOT_IMPLEMENTED, logged.
NTSTATUS event_write(PDEVICE_EXTENSION ext, PIRP irp) {
    DbgPrint("QORPXI %s: write events not supported\n", "QORPXI_Write");
    log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: write events not supported", "QORPXI_Write");
    return complete_request(irp, STATUS_NOT_IMPLEMENTED, 0);
}

void deliver_message(PDEVICE_EXTENSION ext, const ULONG* words, ULONG length, bool event) {
    Inbox box = inbox(ext, event);
    auto bytes = reinterpret_cast<const UCHAR*>(words);
    ExAcquireFastMutex(box.lock);
    if (PIRP irp = IoCsqRemoveNextIrp(&box.reads->csq, nullptr)) {
        ExReleaseFastMutex(box.lock);
        if (box.timer) KeCancelTimer(box.timer);
        complete_read(irp, bytes, length);
        return;
    }
    PMESSAGE_RECORD r = take_message_record(driver_data(ext->driver), ext->message_size);
    if (r) {
        r->length = length;
        RtlCopyMemory(r->bytes, bytes, length);
        InsertTailList(box.stored, &r->links);
    }
    ExReleaseFastMutex(box.lock);
    if (!r) set_host_word(ext, 0);  // dropped: the mailbox goes back to idle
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
