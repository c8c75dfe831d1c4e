// The mailbox: the worker thread that runs the protocol (its decisions are in mailbox_rules.h),
// the interrupt service routine and its DPC that wake it, and the moves of message words between
// the mailbox and memory.
#include "qorpxi.h"

namespace {

constexpr LONGLONG kWorkerWait = -50000000LL;  // 5 seconds, relative
constexpr ULONG kNotify = 0x00010002u;

ULONG instrument_word(PDEVICE_EXTENSION ext) { return READ_REGISTER_ULONG(ext->mailbox + 1); }

// Whole 32-bit words of the data area that the mapped mailbox holds.
ULONG data_words(PDEVICE_EXTENSION ext) { return ext->mailbox_length / 4 - 2; }

// Looked at without the lists' locks: a stale answer only costs one more pass.
bool something_to_send(PDEVICE_EXTENSION ext) {
    return !IsListEmpty(&ext->message_writes.requests) || !IsListEmpty(&ext->outgoing_controls);
}

// Signalled (true) or timed out.
bool wait_for_wake(PDEVICE_EXTENSION ext) {
    LARGE_INTEGER wait;
    wait.QuadPart = kWorkerWait;
    return KeWaitForSingleObject(&ext->wake, Executive, KernelMode, FALSE, &wait) != STATUS_TIMEOUT;
}

// Writes `length` bytes into the data area as 32-bit words, the last one zero-padded.
void put_data(PDEVICE_EXTENSION ext, const UCHAR* bytes, ULONG length) {
    ULONG words = (length + 3) / 4;
    if (words > data_words(ext)) words = data_words(ext);
    for (ULONG i = 0; i < words; ++i) {
        ULONG w = 0;
        ULONG n = length - i * 4 < 4 ? length - i * 4 : 4;
        RtlCopyMemory(&w, bytes + i * 4, n);
        WRITE_REGISTER_ULONG(ext->mailbox + 2 + i, w);
    }
    KeMemoryBarrier();
}

// Sends the oldest queued message write: true when it went into the mailbox.
bool send_write(PDEVICE_EXTENSION ext, PIRP irp) {
    KeCancelTimer(&ext->writer_timer);
    auto bytes = static_cast<const UCHAR*>(request_buffer(irp));
    ULONG length = request_length(irp);
    if (!bytes && length) {
        complete_request(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return false;
    }
    put_data(ext, bytes, length);
    set_host_word(ext, qorpxi::make_word(qorpxi::kWordResponse, length));
    complete_request(irp, STATUS_SUCCESS, length);
    return true;
}

PCONTROL_RECORD next_control(PDEVICE_EXTENSION ext) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->outgoing_controls_lock, &irql);
    PLIST_ENTRY e = IsListEmpty(&ext->outgoing_controls) ? nullptr : RemoveHeadList(&ext->outgoing_controls);
    KeReleaseSpinLock(&ext->outgoing_controls_lock, irql);
    return e ? CONTAINING_RECORD(e, CONTROL_RECORD, links) : nullptr;
}

// Request: the oldest message write, else the oldest control record, into the mailbox.
qorpxi::WorkerState request(PDEVICE_EXTENSION ext) {
    if (PIRP irp = IoCsqRemoveNextIrp(&ext->message_writes.csq, nullptr))
        return send_write(ext, irp) ? qorpxi::WorkerState::WaitForResponse : qorpxi::WorkerState::Request;
    if (PCONTROL_RECORD r = next_control(ext)) {
        put_data(ext, reinterpret_cast<const UCHAR*>(r->words), r->length);
        set_host_word(ext, qorpxi::make_word(qorpxi::kWordResponse, r->length));
        give_control_record(driver_data(ext->driver), r);
        return qorpxi::WorkerState::WaitForResponse;
    }
    log_text(QORPXI_MSG_ERROR_TEXT, ext, "Slot %d: In Request state but no message to send.", int(ext->slot));
    qorpxi::WorkerStep step = qorpxi::nothing_to_send();
    set_host_word(ext, step.host_word);
    return step.next;
}

// ReadResponse: the instrument's message to its channel or the stream logic.
void read_response(PDEVICE_EXTENSION ext) {
    ULONG length = qorpxi::message_length(instrument_word(ext), ext->message_size);
    // One word more than the data area can hold, so that a partial last word is read whole.
    ULONG words = (length + 3) / 4;
    if (words > data_words(ext)) words = data_words(ext);
    ULONG header = words ? READ_REGISTER_ULONG(ext->mailbox + 2) : 0;
    switch (qorpxi::route_of(header)) {
    case qorpxi::Route::message:
    case qorpxi::Route::event: {
        auto buffer = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, words * 4 + 4, QORPXI_TAG_MESSAGE));
        if (!buffer) {
            set_host_word(ext, 0);
            return;
        }
        for (ULONG i = 0; i < words; ++i) buffer[i] = READ_REGISTER_ULONG(ext->mailbox + 2 + i);
        bool event = qorpxi::route_of(header) == qorpxi::Route::event;
        if (!event && qorpxi::resets_stream(header)) reset_stream(ext);
        if (!deliver_message(ext, buffer, length, event)) set_host_word(ext, 0);  // dropped: back to idle
        ExFreePoolWithTag(buffer, QORPXI_TAG_MESSAGE);
        return;
    }
    case qorpxi::Route::stream: {
        PCONTROL_RECORD r = take_control_record(driver_data(ext->driver));
        if (!r) return;
        r->length = length;
        ULONG keep = (length < 36 ? length : 36) / 4;
        if (keep > words) keep = words;
        for (ULONG i = 0; i < keep; ++i) r->words[i] = READ_REGISTER_ULONG(ext->mailbox + 2 + i);
        handle_control(ext, r);
        give_control_record(driver_data(ext->driver), r);
        return;
    }
    case qorpxi::Route::drop: return;
    }
}

void log_timeout(PDEVICE_EXTENSION ext, qorpxi::WorkerLog log, ULONG word) {
    if (log == qorpxi::WorkerLog::start_request_timeout)
        log_text(QORPXI_MSG_ERROR_TEXT, ext,
                 "Slot %d: Timeout in StartRequest (current response is %s, expecting %s or %s)", int(ext->slot),
                 qorpxi::word_name(word), "1: Async", "2: Request");
    else if (log == qorpxi::WorkerLog::wait_for_response_timeout)
        log_text(QORPXI_MSG_ERROR_TEXT, ext,
                 "Slot %d: Timeout in WaitForResponse (current response is %s, expecting %s)", int(ext->slot),
                 qorpxi::word_name(word), "3: Response");
}

}  // namespace

void set_host_word(PDEVICE_EXTENSION ext, ULONG word) {
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(ext->mailbox, word);
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(ext->control + QORPXI_REG_INTERRUPT, kNotify);
    KeMemoryBarrier();
}

void drop_outgoing_controls(PDEVICE_EXTENSION ext) {
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    KIRQL irql;
    KeAcquireSpinLock(&ext->outgoing_controls_lock, &irql);
    while (!IsListEmpty(&ext->outgoing_controls)) InsertTailList(&dropped, RemoveHeadList(&ext->outgoing_controls));
    KeReleaseSpinLock(&ext->outgoing_controls_lock, irql);
    give_control_records(driver_data(ext->driver), &dropped);
}

// Runs the mailbox protocol while the run flag is set, starting in Idle; sleeps on the wake event
// (interrupt, new outgoing work, sleep) at most 5 seconds at a time.
VOID NTAPI mailbox_worker(PVOID context) {
    auto ext = static_cast<PDEVICE_EXTENSION>(context);
    qorpxi::WorkerState state = qorpxi::WorkerState::Idle;
    while (ext->run) {
        switch (state) {
        case qorpxi::WorkerState::Idle:
        case qorpxi::WorkerState::StartRequest:
        case qorpxi::WorkerState::WaitForResponse: {
            bool signalled = wait_for_wake(ext);
            if (!ext->run) break;
            ULONG word = instrument_word(ext);
            qorpxi::WorkerStep step = qorpxi::after_wait(state, signalled, word, something_to_send(ext));
            log_timeout(ext, step.log, word);
            if (step.set_host) set_host_word(ext, step.host_word);
            state = step.next;
            break;
        }
        case qorpxi::WorkerState::Request: state = request(ext); break;
        case qorpxi::WorkerState::ReadResponse: {
            read_response(ext);
            qorpxi::WorkerStep step = qorpxi::after_response(something_to_send(ext));
            if (step.set_host) set_host_word(ext, step.host_word);
            state = step.next;
            break;
        }
        case qorpxi::WorkerState::Acknowledge:
            set_host_word(ext, 0);
            state = qorpxi::WorkerState::Idle;
            break;
        }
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

// Wakes the worker.
VOID NTAPI QORPXI_DpcForIsr(PKDPC, PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<PDEVICE_EXTENSION>(context)->wake, QORPXI_WAKE_DEVICE, FALSE);
}
