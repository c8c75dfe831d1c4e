// A driver for tests only: exercises the kernel's asynchronous half through real requests. DPCs
// and their order, timers, a system thread, and an instrument of the machine driven as its driver
// would: BAR0 and the mailbox mapped, its interrupt connected (optionally behind a second ISR on
// the same vector that never claims), a DMA common buffer, the register window mapped into the
// calling process.
#include <ntddk.h>

#include "asyncdrv_ioctl.h"

namespace {

// Used for both the allocation in hw_start and the free in hw_stop, which must name the same
// length, and as the bound that dma_range checks offsets and lengths against.
constexpr ULONG kCommonBufferBytes = 65536;
constexpr ULONG kPoolTag = 0x41735470;  // "pTsA"

// Device extension: one instrument at most.
struct Extension {
    // Set once in DriverEntry; the ISR and hw_start need the device object behind the extension to
    // request the DPC and to get the DMA adapter.
    PDEVICE_OBJECT self;

    // DPC order test.
    KDPC outer, medium, low, high;
    // Set by record when the fourth DPC has reported; dpc_order waits for it.
    KEVENT dpcs_done;
    DpcReport dpc_report;

    // A timer the driver forgets to cancel before deleting its device.
    KTIMER left_timer;
    KDPC left_dpc;

    // Worker thread.
    PVOID worker;       // referenced thread object, or null
    volatile LONG run;  // the worker runs while set
    KEVENT wake;
    // Counts the waits that the wake event ended, not the ones that timed out. A ping watches this
    // number to learn that the worker has answered.
    volatile LONG wakes;
    volatile LONG after_terminate;

    // Instrument.
    volatile ULONG* bar0;  // control block (16 bytes)
    volatile ULONG* mbox;  // mailbox: host word, instrument word, data
    ULONG mbox_len;
    volatile ULONG* window;
    ULONG window_len;
    // Both interrupt objects are null while not connected, so hw_stop can undo a start that got
    // only halfway.
    PKINTERRUPT interrupt;
    PKINTERRUPT decliner;
    volatile LONG isr_calls, dpc_calls, decliner_calls, async_seen;
    volatile UCHAR isr_irql, dpc_irql;
    HANDLE isr_thread;                 // the thread the last ISR ran in
    volatile UCHAR dpc_in_isr_thread;  // the last DPC ran there too
    KEVENT interrupted;                // set by the DPC: the instrument changed its status word
    PDMA_ADAPTER adapter;
    ULONG map_registers;
    PVOID common_va;
    PHYSICAL_ADDRESS common_bus;

    // User mapping of the window.
    PMDL user_mdl;
    PVOID user_address;
    // The process the view was made in. The user address means nothing elsewhere, so both unmap
    // paths compare the current process with it. A non-null user_mdl is what marks the window as
    // mapped.
    HANDLE user_pid;
};

// Kept global because driver_unload needs the name again to delete the link.
UNICODE_STRING g_link;
// The driver's fault on request: a timer left set at unload.
KTIMER g_left_timer;
KDPC g_left_dpc;
VOID NTAPI left_dpc(PKDPC, PVOID, PVOID, PVOID) { DbgPrint("qorasync: the left timer fired\n"); }

Extension* ext_of(PDEVICE_OBJECT dev) { return static_cast<Extension*>(dev->DeviceExtension); }

// The status is returned from the parameter and not read back from the IRP, which no longer
// belongs to the driver once IoCompleteRequest has been called.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Kernel times count 100 ns units, and a negative value means relative to now: 20 ms becomes
// -200000.
LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// ---- DPCs ----

void record(Extension* e, ULONG id) {
    // Runs past the fourth are still counted but not stored, so an unexpected DPC shows up as ran
    // = 5 without writing beyond the arrays. The event is set exactly when the count becomes 4,
    // after the last slot is filled.
    ULONG n = e->dpc_report.ran;
    if (n < 4) {
        e->dpc_report.order[n] = id;
        e->dpc_report.irql[n] = KeGetCurrentIrql();
    }
    e->dpc_report.ran = n + 1;
    if (n + 1 == 4) KeSetEvent(&e->dpcs_done, IO_NO_INCREMENT, FALSE);
}

// One routine serves several DPCs: the id to record arrives as the first system argument given to
// KeInsertQueueDpc.
VOID NTAPI leaf_dpc(PKDPC, PVOID context, PVOID id, PVOID) {
    record(static_cast<Extension*>(context), ULONG(reinterpret_cast<ULONG_PTR>(id)));
}

// Queues the others while the DPC thread is busy with this one, so their order is the queue's.
VOID NTAPI outer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* e = static_cast<Extension*>(context);
    record(e, 1);
    // Medium and low join the tail of the queue in this order, while high importance puts the last
    // one at the head. With the outer DPC recorded as 1, the report reads 1, 4, 2, 3.
    KeInsertQueueDpc(&e->medium, reinterpret_cast<PVOID>(2), nullptr);
    KeInsertQueueDpc(&e->low, reinterpret_cast<PVOID>(3), nullptr);
    KeInsertQueueDpc(&e->high, reinterpret_cast<PVOID>(4), nullptr);
    // The medium DPC is still queued, so this returns FALSE and leaves its first arguments alone:
    // it later records 2, and 99 must never appear in the order.
    e->dpc_report.second_insert = KeInsertQueueDpc(&e->medium, reinterpret_cast<PVOID>(99), nullptr);
    // Not allowed at DISPATCH_LEVEL: reported, and it does not block.
    KEVENT never;
    // Nothing sets this event, so a wait that really blocked would hold the DPC for the full ten
    // seconds.
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER t = relative_ms(10000);
    e->dpc_report.wait_in_dpc = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t);
}

NTSTATUS dpc_order(Extension* e, PVOID buf, ULONG out_len, ULONG_PTR* info) {
    if (out_len < sizeof(DpcReport)) return STATUS_BUFFER_TOO_SMALL;
    // The report and event are reset on each request, since record continues from the count it
    // finds.
    RtlZeroMemory(&e->dpc_report, sizeof(e->dpc_report));
    KeInitializeEvent(&e->dpcs_done, NotificationEvent, FALSE);
    KeInitializeDpc(&e->outer, outer_dpc, e);
    KeInitializeDpc(&e->medium, leaf_dpc, e);
    KeInitializeDpc(&e->low, leaf_dpc, e);
    KeSetImportanceDpc(&e->low, LowImportance);
    KeInitializeDpc(&e->high, leaf_dpc, e);
    KeSetImportanceDpc(&e->high, HighImportance);
    // One queued and taken back never runs.
    KDPC spare;
    // This DPC object lives on the stack, so it must be out of the queue before the function
    // returns. Its id, 98, would give it away in the order if it ran.
    KeInitializeDpc(&spare, leaf_dpc, e);
    KeInsertQueueDpc(&e->outer, nullptr, nullptr);
    KeInsertQueueDpc(&spare, reinterpret_cast<PVOID>(98), nullptr);
    BOOLEAN removed = KeRemoveQueueDpc(&spare);
    LARGE_INTEGER t = relative_ms(5000);
    KeWaitForSingleObject(&e->dpcs_done, Executive, KernelMode, FALSE, &t);
    // The event is set from inside the last DPC, which may not have returned yet. The flush waits
    // for the routines to finish before the report is copied.
    KeFlushQueuedDpcs();
    // Reports 1 only if the DPC was taken off the queue and exactly four others ran; a fifth run
    // turns it into 0.
    e->dpc_report.removed = removed && e->dpc_report.ran == 4 ? 1 : 0;
    RtlCopyMemory(buf, &e->dpc_report, sizeof(DpcReport));
    *info = sizeof(DpcReport);
    return STATUS_SUCCESS;
}

// ---- Timers ----

struct TimerProbe {
    KTIMER timer;
    KDPC dpc;
    volatile LONG fired;
    volatile ULONGLONG fired_at;  // interrupt time (100 ns) of the last DPC
};

VOID NTAPI timer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* p = static_cast<TimerProbe*>(context);
    // The time is stored before the count goes up, so whoever sees the new count also finds the
    // time of that firing.
    p->fired_at = KeQueryInterruptTime();
    InterlockedIncrement(&p->fired);
}

void probe_init(TimerProbe* p, TIMER_TYPE type) {
    RtlZeroMemory(p, sizeof(*p));
    KeInitializeTimerEx(&p->timer, type);
    KeInitializeDpc(&p->dpc, timer_dpc, p);
}

NTSTATUS timers(PVOID buf, ULONG out_len, ULONG_PTR* info) {
    if (out_len < sizeof(TimerReport)) return STATUS_BUFFER_TOO_SMALL;
    // Timers and DPC objects are touched by the kernel at DISPATCH_LEVEL, so they must lie in
    // nonpaged memory. One block holds a probe for each of the five cases.
    auto* probes = static_cast<TimerProbe*>(ExAllocatePoolWithTag(NonPagedPool, 5 * sizeof(TimerProbe), kPoolTag));
    if (!probes) return STATUS_INSUFFICIENT_RESOURCES;
    TimerReport r;
    RtlZeroMemory(&r, sizeof(r));
    // Being relative, the limit starts anew with each wait it is passed to, so one variable serves
    // them all.
    LARGE_INTEGER wait_limit = relative_ms(5000);

    TimerProbe* rel = &probes[0];
    probe_init(rel, NotificationTimer);
    // KeSetTimer returns whether the timer was already in the queue, hence 0 for one that was just
    // initialized.
    r.first_set = KeSetTimer(&rel->timer, relative_ms(20), &rel->dpc);
    r.relative_wait = KeWaitForSingleObject(&rel->timer, Executive, KernelMode, FALSE, &wait_limit);
    // The wait ends when the timer is signalled, which may be before its DPC has run. Without the
    // flush the count could still be 0.
    KeFlushQueuedDpcs();
    r.relative_dpcs = ULONG(rel->fired);
    r.notif_state_after = KeReadStateTimer(&rel->timer);

    TimerProbe* cancelled = &probes[1];
    probe_init(cancelled, NotificationTimer);
    KeSetTimer(&cancelled->timer, relative_ms(30), &cancelled->dpc);
    // The first cancel finds the timer pending and returns TRUE; the second finds it idle and
    // returns FALSE.
    r.cancel_queued = KeCancelTimer(&cancelled->timer);
    r.cancel_idle = KeCancelTimer(&cancelled->timer);

    TimerProbe* restarted = &probes[2];
    probe_init(restarted, NotificationTimer);
    KeSetTimer(&restarted->timer, relative_ms(20), &restarted->dpc);
    // Sampled before the second setting, so the measured delay includes the whole 60 ms. That is
    // 600000 units of 100 ns, or 60000000 ns after the multiplication below.
    ULONGLONG restart_at = KeQueryInterruptTime();
    // Setting a pending timer takes it off the queue first and returns TRUE. The 20 ms setting is
    // thereby lost, and one DPC run is expected, not two.
    r.restart = KeSetTimer(&restarted->timer, relative_ms(60), &restarted->dpc);
    KeWaitForSingleObject(&restarted->timer, Executive, KernelMode, FALSE, &wait_limit);
    KeFlushQueuedDpcs();
    r.restarted_dpcs = ULONG(restarted->fired);
    r.restarted_late_ns = (restarted->fired_at - restart_at) * 100;

    TimerProbe* absolute = &probes[3];
    probe_init(absolute, SynchronizationTimer);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // A positive due time is an absolute system time; 20 * 10000 units of 100 ns puts it 20 ms
    // ahead.
    now.QuadPart += 20 * 10000;
    KeSetTimer(&absolute->timer, now, nullptr);
    r.absolute_wait = KeWaitForSingleObject(&absolute->timer, Executive, KernelMode, FALSE, &wait_limit);
    // A satisfied wait resets a synchronization timer, so this reads 0, where the notification
    // timer above still reads 1.
    r.sync_state_after = KeReadStateTimer(&absolute->timer);

    TimerProbe* periodic = &probes[4];
    probe_init(periodic, NotificationTimer);
    // First due after 10 ms and then every 10 ms: within the 55 ms delay that is nominally at 10,
    // 20, 30, 40 and 50, so about five runs, give or take scheduling.
    KeSetTimerEx(&periodic->timer, relative_ms(10), 10, &periodic->dpc);
    LARGE_INTEGER span = relative_ms(55);
    KeDelayExecutionThread(KernelMode, FALSE, &span);
    KeCancelTimer(&periodic->timer);
    // Cancelling stops further expirations but does not take back a DPC that is already queued.
    // The flush lets it finish before the count is read and the pool block freed.
    KeFlushQueuedDpcs();
    r.periodic_dpcs = ULONG(periodic->fired);

    // The cancelled timer's due time has long passed: its DPC must not have run.
    r.cancelled_dpcs = ULONG(cancelled->fired);
    ExFreePoolWithTag(probes, kPoolTag);
    RtlCopyMemory(buf, &r, sizeof(r));
    *info = sizeof(r);
    return STATUS_SUCCESS;
}

// ---- System thread ----

VOID NTAPI worker(PVOID context) {
    auto* e = static_cast<Extension*>(context);
    // Stopping takes two things: run cleared and the event set. The wake-up that stops the thread
    // is counted too, so two pings and a stop give 3.
    while (e->run) {
        LARGE_INTEGER t = relative_ms(5000);
        // Compared with STATUS_SUCCESS itself because STATUS_TIMEOUT also passes NT_SUCCESS; a
        // timed-out wait must not count as a wake-up.
        if (KeWaitForSingleObject(&e->wake, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
            InterlockedIncrement(&e->wakes);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
    // PsTerminateSystemThread does not return in the thread that calls it, so this stays 0 unless
    // that promise is broken.
    e->after_terminate = 1;
}

NTSTATUS thread_start(Extension* e) {
    if (e->worker) return STATUS_INVALID_DEVICE_STATE;
    // Set before the thread exists, since the worker tests run at once and would otherwise leave
    // straight away.
    e->run = 1;
    e->wakes = 0;
    e->after_terminate = 0;
    // A synchronization event lets one wait through per signal and then resets itself, so one ping
    // yields one wake-up.
    KeInitializeEvent(&e->wake, SynchronizationEvent, FALSE);
    HANDLE h;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS st = PsCreateSystemThread(&h, SYNCHRONIZE | DELETE, &oa, nullptr, nullptr, worker, e);
    if (!NT_SUCCESS(st)) return st;
    // The handle is traded for a referenced object pointer, which stays valid after ZwClose.
    // thread_stop waits on it and drops the reference, and a non-null pointer marks a worker as
    // present.
    st = ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &e->worker, nullptr);
    ZwClose(h);
    return st;
}

// Stops the worker and waits for its end; the wait's status.
NTSTATUS thread_stop(Extension* e) {
    if (!e->worker) return STATUS_INVALID_DEVICE_STATE;
    // Cleared before the event is set: in the other order the worker could wake, still see run
    // set, and go back to waiting for up to five seconds.
    e->run = 0;
    KeSetEvent(&e->wake, IO_NO_INCREMENT, FALSE);
    // No time limit, because the worker uses the extension and runs the driver's code; neither may
    // go away before the thread has ended.
    NTSTATUS st = KeWaitForSingleObject(e->worker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(e->worker);
    e->worker = nullptr;
    return st;
}

// ---- Instrument ----

BOOLEAN NTAPI decliner_isr(PKINTERRUPT, PVOID context) {
    // Returning FALSE tells the kernel that this interrupt is not claimed, so the next ISR on the
    // vector is called.
    InterlockedIncrement(&static_cast<Extension*>(context)->decliner_calls);
    return FALSE;
}

BOOLEAN NTAPI instrument_isr(PKINTERRUPT, PVOID context) {
    auto* e = static_cast<Extension*>(context);
    // The vector can be shared, so the instrument's own register is asked first. With bit 0 clear
    // the interrupt is left to others.
    if (!(READ_REGISTER_ULONG(e->bar0 + 1) & 1)) return FALSE;
    // Acknowledges the interrupt and leaves interrupts enabled; it is the same value that hw_start
    // writes to turn them on. A level-sensitive line left up would bring the ISR back again and
    // again.
    WRITE_REGISTER_ULONG(e->bar0 + 1, 0x00010001);
    KeMemoryBarrier();
    e->isr_irql = KeGetCurrentIrql();
    e->isr_thread = PsGetCurrentThreadId();
    InterlockedIncrement(&e->isr_calls);
    // The DPC is part of the device object. A request made while it is still queued adds no second
    // run, so dpc_calls may fall behind isr_calls.
    IoRequestDpc(e->self, nullptr, e);
    return TRUE;
}

VOID NTAPI instrument_dpc(PKDPC, PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* e = static_cast<Extension*>(context);
    e->dpc_irql = KeGetCurrentIrql();
    e->dpc_in_isr_thread = PsGetCurrentThreadId() == e->isr_thread ? 1 : 0;
    InterlockedIncrement(&e->dpc_calls);
    // Wakes a thread sitting in wait_interrupt, which then looks at the mailbox state again.
    KeSetEvent(&e->interrupted, 2, FALSE);
}

void hw_stop(Extension* e) {
    // Works on any partial state and may be repeated, since each step checks its own pointer. The
    // order matters: silence the instrument, disconnect the ISRs, let the DPC finish, and only
    // then release the memory they use.
    if (e->bar0) WRITE_REGISTER_ULONG(e->bar0 + 1, 0);
    if (e->interrupt) IoDisconnectInterrupt(e->interrupt);
    if (e->decliner) IoDisconnectInterrupt(e->decliner);
    e->interrupt = e->decliner = nullptr;
    KeFlushQueuedDpcs();  // the device's DPC lives in the device object
    // The buffer goes back through the adapter it came from, so it must be freed before the
    // adapter is put.
    if (e->common_va)
        e->adapter->DmaOperations->FreeCommonBuffer(e->adapter, kCommonBufferBytes, e->common_bus, e->common_va, FALSE);
    e->common_va = nullptr;
    if (e->adapter) e->adapter->DmaOperations->PutDmaAdapter(e->adapter);
    e->adapter = nullptr;
    if (e->window) MmUnmapIoSpace(const_cast<ULONG*>(e->window), e->window_len);
    if (e->mbox) MmUnmapIoSpace(const_cast<ULONG*>(e->mbox), e->mbox_len);
    if (e->bar0) MmUnmapIoSpace(const_cast<ULONG*>(e->bar0), 16);
    // A null bar0 is what lets hw_start run again.
    e->window = e->mbox = e->bar0 = nullptr;
}

NTSTATUS hw_start(Extension* e, const HwStart& s) {
    if (e->bar0) return STATUS_INVALID_DEVICE_STATE;
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = LONGLONG(s.bar0);
    e->bar0 = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 16, MmNonCached));
    if (!e->bar0) return STATUS_UNSUCCESSFUL;
    // The instrument tells where its mailbox lies: the registers at byte offsets 8 and 12 hold its
    // offset within BAR2 and its length.
    ULONG offset = READ_REGISTER_ULONG(e->bar0 + 2), length = READ_REGISTER_ULONG(e->bar0 + 3);
    pa.QuadPart = LONGLONG(s.bar2 + offset);
    e->mbox_len = length;
    e->mbox = static_cast<volatile ULONG*>(MmMapIoSpace(pa, length, MmNonCached));
    // An address of 0 means the instrument has no register window; window then stays null and
    // map_window refuses.
    if (s.bar4) {
        pa.QuadPart = LONGLONG(s.bar4);
        e->window_len = s.bar4_len;
        e->window = static_cast<volatile ULONG*>(MmMapIoSpace(pa, s.bar4_len, MmNonCached));
    }
    DEVICE_DESCRIPTION d;
    RtlZeroMemory(&d, sizeof(d));
    d.Version = DEVICE_DESCRIPTION_VERSION2;
    d.Master = TRUE;
    d.ScatterGather = TRUE;
    // Asks for a common buffer at a bus address below 4 GB.
    d.Dma32BitAddresses = TRUE;
    d.InterfaceType = PCIBus;
    // 32 pages, or 131072 bytes. The test expects 33 map registers for it: one per page and one
    // more for a transfer that does not start on a page boundary.
    d.MaximumLength = 32 * 4096;
    e->adapter = IoGetDmaAdapter(e->self, &d, &e->map_registers);
    if (e->adapter)
        e->common_va =
            e->adapter->DmaOperations->AllocateCommonBuffer(e->adapter, kCommonBufferBytes, &e->common_bus, FALSE);
    // Checked together because hw_stop cleans up whichever part was obtained. A missing window is
    // a failure only when a BAR4 address was given.
    if (!e->mbox || (s.bar4 && !e->window) || !e->common_va) {
        hw_stop(e);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Interrupts stay off until the event, the DPC and both ISRs are in place, as the first
    // interrupt uses them all. The last write of this function turns them on.
    WRITE_REGISTER_ULONG(e->bar0 + 1, 0);
    KeInitializeEvent(&e->interrupted, SynchronizationEvent, FALSE);
    IoInitializeDpcRequest(e->self, instrument_dpc);
    KINTERRUPT_MODE mode = s.latched ? Latched : LevelSensitive;
    NTSTATUS st = STATUS_SUCCESS;
    // Connected ahead of the real ISR so that it is asked first. Both connections are made
    // shareable, without which the second could not use the same vector.
    if (s.decliner)
        st = IoConnectInterrupt(&e->decliner, decliner_isr, e, nullptr, s.vector, s.irql, s.irql, mode, TRUE, 1, FALSE);
    if (NT_SUCCESS(st))
        st = IoConnectInterrupt(&e->interrupt, instrument_isr, e, nullptr, s.vector, s.irql, s.irql, mode, TRUE, 1,
                                FALSE);
    if (!NT_SUCCESS(st)) {
        hw_stop(e);
        return st;
    }
    WRITE_REGISTER_ULONG(e->bar0 + 1, 0x00010001);
    return STATUS_SUCCESS;
}

// The host's side of the mailbox in the caller's thread, woken by the instrument's interrupt (and
// looking again every millisecond): enough for a test; the instrument driver runs it on its worker.
ULONG instrument_state(Extension* e) { return READ_REGISTER_ULONG(e->mbox + 1) >> 24; }

void set_host_word(Extension* e, ULONG w) {
    // The barriers keep the order that the instrument relies on: message data first, then the host
    // word, then the control register write.
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(e->mbox, w);
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(e->bar0 + 1, 0x00010002);
}

void wait_interrupt(Extension* e) {
    // The wait's result is ignored on purpose. Interrupt or timeout, the caller reads the state
    // again, so a missed signal costs one short wait and not a hang.
    LARGE_INTEGER t = relative_ms(1);
    KeWaitForSingleObject(&e->interrupted, Executive, KernelMode, FALSE, &t);
}

bool wait_state(Extension* e, ULONG state) {
    for (int i = 0; i < 3000; ++i) {
        if (instrument_state(e) == state) return true;
        wait_interrupt(e);
    }
    return false;
}

// Takes an announced instrument message out of the mailbox and drops it.
bool take_async(Extension* e, ULONG then) {
    // The host word moves to state 3, the instrument answers with 3, and the host then goes to the
    // state the caller names: 0 for idle, or 0x02000000 to renew a request of its own.
    set_host_word(e, 0x03000000);
    if (!wait_state(e, 3)) return false;
    InterlockedIncrement(&e->async_seen);
    set_host_word(e, then);
    return true;
}

NTSTATUS exchange(Extension* e, PVOID buf, ULONG in_len, ULONG out_len, ULONG_PTR* info) {
    if (!e->mbox) return STATUS_INVALID_DEVICE_STATE;
    // The first two words of the mailbox are the host and instrument words; the rest is data. The
    // caller's buffer must hold all of it, because the answer's length is not known beforehand.
    ULONG size = e->mbox_len - 8;
    if (in_len == 0 || in_len > size || out_len < size) return STATUS_INVALID_PARAMETER;
    // Lets the instrument become idle first, taking out a message it has announced (state 1) on
    // the way.
    for (int i = 0; i < 100 && instrument_state(e) != 0; ++i) {
        if (instrument_state(e) == 1 && !take_async(e, 0)) return STATUS_IO_TIMEOUT;
        wait_interrupt(e);
    }
    set_host_word(e, 0x02000000);
    for (;;) {
        // State 2 grants the mailbox to the host. State 1 means that the instrument announced a
        // message of its own meanwhile: it is taken, the request is renewed, and the loop waits
        // once more.
        for (int i = 0; i < 3000 && instrument_state(e) != 2 && instrument_state(e) != 1; ++i) wait_interrupt(e);
        ULONG s = instrument_state(e);
        if (s == 2) break;
        if (s != 1 || !take_async(e, 0x02000000)) {
            set_host_word(e, 0);
            return STATUS_IO_TIMEOUT;
        }
    }
    // Zero-filled because whole words are written: a 5-byte message goes out as (5 + 3) / 4 = 2
    // words, the last three bytes being zero.
    ULONG words[64] = {};
    RtlCopyMemory(words, buf, in_len);
    WRITE_REGISTER_BUFFER_ULONG(e->mbox + 2, words, (in_len + 3) / 4);
    // The top byte is the state and the low 24 bits the length, so a 16-byte message gives
    // 0x03000010.
    set_host_word(e, 0x03000000 | in_len);
    if (!wait_state(e, 3)) {
        set_host_word(e, 0);
        return STATUS_IO_TIMEOUT;
    }
    ULONG len = READ_REGISTER_ULONG(e->mbox + 1) & 0xFFFFFF;
    // The length comes from the device; limiting it to the data area keeps the read within the
    // mapping and the copy within the caller's buffer.
    if (len > size) len = size;
    ULONG answer[64] = {};
    READ_REGISTER_BUFFER_ULONG(e->mbox + 2, answer, (len + 3) / 4);
    // The mailbox is given back only after the answer has been copied out, as the instrument may
    // then write to it again.
    set_host_word(e, 0);
    RtlCopyMemory(buf, answer, len);
    *info = len;
    return STATUS_SUCCESS;
}

NTSTATUS map_window(Extension* e, PIRP irp, PVOID buf, ULONG out_len, ULONG_PTR* info) {
    if (out_len < sizeof(WindowMapping)) return STATUS_BUFFER_TOO_SMALL;
    if (!e->window) return STATUS_INVALID_DEVICE_REQUEST;
    if (e->user_mdl) return STATUS_INVALID_DEVICE_STATE;
    PMDL mdl = IoAllocateMdl(const_cast<ULONG*>(e->window), e->window_len, FALSE, FALSE, nullptr);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    // Fills in the MDL from memory that is already resident. No pages are locked here, so
    // unmap_window has none to unlock.
    MmBuildMdlForNonPagedPool(mdl);
    // Maps into the current process, which is the caller's because the request is handled in its
    // own thread.
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
    if (!user) {
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    e->user_mdl = mdl;
    e->user_address = user;
    e->user_pid = PsGetCurrentProcessId();
    WindowMapping m{reinterpret_cast<uint64_t>(user), e->window_len, IoIs32bitProcess(irp) ? 1u : 0u};
    RtlCopyMemory(buf, &m, sizeof(m));
    *info = sizeof(m);
    return STATUS_SUCCESS;
}

// Only in the process that owns the mapping.
NTSTATUS unmap_window(Extension* e) {
    if (!e->user_mdl) return STATUS_INVALID_DEVICE_STATE;
    // A user view can only be removed in the address space it belongs to, so a request from
    // another process is refused and the mapping stays.
    if (PsGetCurrentProcessId() != e->user_pid) return STATUS_ACCESS_DENIED;
    MmUnmapLockedPages(e->user_address, e->user_mdl);
    IoFreeMdl(e->user_mdl);
    e->user_mdl = nullptr;
    e->user_address = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS reg_access(Extension* e, bool write, PVOID buf, ULONG in_len, ULONG out_len, ULONG_PTR* info) {
    if (in_len < sizeof(RegAccess) || (!write && out_len < 4)) return STATUS_INVALID_PARAMETER;
    RegAccess r;
    RtlCopyMemory(&r, buf, sizeof(r));
    volatile ULONG* base = r.bar == 0 ? e->bar0 : r.bar == 4 ? e->window : nullptr;
    ULONG len = r.bar == 0 ? 16 : e->window_len;
    // Only aligned offsets inside the region pass: in the 16-byte BAR0 block 12 is the last one,
    // while 6 and 16 are refused. Any BAR but 0 and 4 ends here with a null base.
    if (!base || r.offset % 4 || r.offset >= len) return STATUS_INVALID_PARAMETER;
    if (write) {
        WRITE_REGISTER_ULONG(base + r.offset / 4, r.value);
        KeMemoryBarrier();
        return STATUS_SUCCESS;
    }
    ULONG v = READ_REGISTER_ULONG(base + r.offset / 4);
    RtlCopyMemory(buf, &v, 4);
    *info = 4;
    return STATUS_SUCCESS;
}

NTSTATUS dma_range(Extension* e, bool fill, PVOID buf, ULONG in_len, ULONG out_len, ULONG_PTR* info) {
    if (!e->common_va || in_len < sizeof(DmaRange)) return STATUS_INVALID_PARAMETER;
    DmaRange r;
    RtlCopyMemory(&r, buf, sizeof(r));
    // The length is compared with what remains after the offset, so no sum can wrap around. Offset
    // 65530 with length 10 fails, as only 6 bytes remain.
    if (r.offset > kCommonBufferBytes || r.length > kCommonBufferBytes - r.offset) return STATUS_INVALID_PARAMETER;
    auto* p = static_cast<UCHAR*>(e->common_va) + r.offset;
    if (fill) {
        // A rising byte pattern that wraps at 256: with value 7, byte 0 is 7, byte 248 is 255 and
        // byte 249 is 0.
        for (ULONG i = 0; i < r.length; ++i) p[i] = UCHAR(r.value + i);
        return STATUS_SUCCESS;
    }
    if (out_len < r.length) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(buf, p, r.length);
    *info = r.length;
    return STATUS_SUCCESS;
}

// Every request completes here, at once.
NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT dev, PIRP irp) {
    Extension* e = ext_of(dev);
    auto* sp = IoGetCurrentIrpStackLocation(irp);
    ULONG in_len = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = sp->Parameters.DeviceIoControl.OutputBufferLength;
    // Input and output share this one buffer, which is why the handlers copy their input structure
    // to a local before writing a result.
    PVOID buf = irp->AssociatedIrp.SystemBuffer;
    ULONG_PTR info = 0;
    NTSTATUS st;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_ASYNC_DPC_ORDER: st = dpc_order(e, buf, out_len, &info); break;
    case IOCTL_ASYNC_TIMERS: st = timers(buf, out_len, &info); break;
    case IOCTL_ASYNC_THREAD_START: st = thread_start(e); break;
    case IOCTL_ASYNC_THREAD_PING: {
        if (out_len < 4) {
            st = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // The count is taken before the event is set; otherwise a quick worker could answer first
        // and the loop would wait for a change that had already happened.
        ULONG before = ULONG(e->wakes);
        KeSetEvent(&e->wake, IO_NO_INCREMENT, FALSE);
        for (int i = 0; i < 2000 && ULONG(e->wakes) == before; ++i) {
            LARGE_INTEGER t = relative_ms(1);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
        ULONG now = ULONG(e->wakes);
        RtlCopyMemory(buf, &now, 4);
        info = 4;
        st = STATUS_SUCCESS;
        break;
    }
    case IOCTL_ASYNC_THREAD_STOP: {
        if (out_len < sizeof(ThreadReport)) {
            st = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        ThreadReport r;
        // A failed stop is reported in the wait field while the request itself succeeds. The
        // counters are read afterwards, so they include the wake-up that the stop caused.
        r.wait = thread_stop(e);
        r.wakes = ULONG(e->wakes);
        r.after_terminate = ULONG(e->after_terminate);
        PVOID none = nullptr;
        r.bad_handle = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x7FFFFFF0), 0, *PsThreadType, KernelMode,
                                                 &none, nullptr);
        RtlCopyMemory(buf, &r, sizeof(r));
        info = sizeof(r);
        st = STATUS_SUCCESS;
        break;
    }
    case IOCTL_ASYNC_HW_START: {
        HwStart s;
        if (in_len < sizeof(s)) {
            st = STATUS_INVALID_PARAMETER;
            break;
        }
        RtlCopyMemory(&s, buf, sizeof(s));
        st = hw_start(e, s);
        break;
    }
    case IOCTL_ASYNC_HW_STATS: {
        if (out_len < sizeof(HwStats)) {
            st = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // Whether the window is mapped is derived from user_mdl, so the figure drops to 0 as soon
        // as an unmap or a cleanup has released the view.
        HwStats s{ULONG(e->isr_calls), ULONG(e->dpc_calls),        ULONG(e->decliner_calls), e->isr_irql,
                  e->dpc_irql,         UCHAR(e->user_mdl ? 1 : 0), e->dpc_in_isr_thread,     ULONG(e->async_seen)};
        RtlCopyMemory(buf, &s, sizeof(s));
        info = sizeof(s);
        st = STATUS_SUCCESS;
        break;
    }
    case IOCTL_ASYNC_HW_STOP:
        hw_stop(e);
        st = STATUS_SUCCESS;
        break;
    case IOCTL_ASYNC_REG_READ: st = reg_access(e, false, buf, in_len, out_len, &info); break;
    case IOCTL_ASYNC_REG_WRITE: st = reg_access(e, true, buf, in_len, out_len, &info); break;
    case IOCTL_ASYNC_MAP_WINDOW: st = map_window(e, irp, buf, out_len, &info); break;
    case IOCTL_ASYNC_UNMAP_WINDOW: st = unmap_window(e); break;
    case IOCTL_ASYNC_EXCHANGE: st = exchange(e, buf, in_len, out_len, &info); break;
    case IOCTL_ASYNC_DMA_INFO: {
        if (out_len < sizeof(DmaInfo) || !e->common_va) {
            st = STATUS_INVALID_PARAMETER;
            break;
        }
        DmaInfo d{uint64_t(e->common_bus.QuadPart), kCommonBufferBytes, e->map_registers};
        RtlCopyMemory(buf, &d, sizeof(d));
        info = sizeof(d);
        st = STATUS_SUCCESS;
        break;
    }
    case IOCTL_ASYNC_DMA_READ: st = dma_range(e, false, buf, in_len, out_len, &info); break;
    case IOCTL_ASYNC_DMA_FILL: st = dma_range(e, true, buf, in_len, out_len, &info); break;
    case IOCTL_ASYNC_LEAVE_TIMER:
        KeInitializeTimer(&g_left_timer);
        KeInitializeDpc(&g_left_dpc, left_dpc, nullptr);
        // Ten seconds is long enough for the timer to be still pending when the test unloads the
        // driver. Being global, it outlives the device object.
        KeSetTimer(&g_left_timer, relative_ms(10000), &g_left_dpc);
        st = STATUS_SUCCESS;
        break;
    case IOCTL_ASYNC_LEAVE_EXTENSION_TIMER:
        KeInitializeTimer(&e->left_timer);
        KeInitializeDpc(&e->left_dpc, left_dpc, nullptr);
        // This timer lies in the device extension, so its memory goes away with the device while
        // it is still set.
        KeSetTimer(&e->left_timer, relative_ms(10000), &e->left_dpc);
        st = STATUS_SUCCESS;
        break;
    default: st = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    // For buffered requests the information value is the number of bytes copied back to the
    // caller, so a failure reports none.
    return complete(irp, st, NT_SUCCESS(st) ? info : 0);
}

NTSTATUS NTAPI dispatch_simple(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }

// A dying or closing owner takes its view of the window with it.
NTSTATUS NTAPI dispatch_cleanup(PDEVICE_OBJECT dev, PIRP irp) {
    Extension* e = ext_of(dev);
    // Another process closing its own handle must not take the owner's view away, hence the
    // comparison before unmapping.
    if (e->user_mdl && PsGetCurrentProcessId() == e->user_pid) unmap_window(e);
    return complete(irp, STATUS_SUCCESS, 0);
}

VOID NTAPI driver_unload(PDRIVER_OBJECT driver) {
    PDEVICE_OBJECT dev = driver->DeviceObject;
    if (dev) {
        Extension* e = ext_of(dev);
        // The worker and the instrument are stopped before the device is deleted, because both use
        // the extension, which is freed with it.
        if (e->worker && NT_SUCCESS(thread_stop(e))) DbgPrint("qorasync: worker stopped at unload\n");
        hw_stop(e);
    }
    IoDeleteSymbolicLink(&g_link);
    if (dev) IoDeleteDevice(dev);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(u"\\Device\\QorAsyncTest"));
    RtlInitUnicodeString(&g_link, reinterpret_cast<PCWSTR>(u"\\DosDevices\\QorAsyncTest"));
    PDEVICE_OBJECT dev;
    NTSTATUS st = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    // Null pointers stand for "not started" throughout: the checks in thread_start, hw_start,
    // hw_stop and map_window all rest on this zeroed state.
    RtlZeroMemory(dev->DeviceExtension, sizeof(Extension));
    ext_of(dev)->self = dev;
    dev->Flags |= DO_BUFFERED_IO;
    st = IoCreateSymbolicLink(&g_link, &name);
    if (!NT_SUCCESS(st)) {
        // The unload routine is not called for a driver whose entry fails, so the device has to be
        // deleted here.
        IoDeleteDevice(dev);
        return st;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_simple;
    // The view is released at cleanup, when the last handle is closed, and not at close, which may
    // come later and in another process's context.
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_simple;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
