// A driver for tests only: three devices, buffered and direct I/O, every control-code method, a
// cancel-safe queue of pending requests, and the kernel objects the real drivers use.
#include <ntddk.h>

#include <thread>

#include "qortest/testdrv_ioctl.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // 'Test'
constexpr ULONG kStoreSize = 4096;

// Per-open state on the file object's FsContext, from dispatch_create until dispatch_close. The
// file pointer lets IOCTL_TEST_STATS check that a request carries the context made for its own
// open.
struct FileContext {
    ULONG magic;
    PFILE_OBJECT file;
};
constexpr ULONG kFileMagic = 0x46494c45;

// link points into link_buf in the same extension, so the link's name lasts as long as the device
// and driver_unload can still use it.
struct DeviceExtension {
    PDEVICE_OBJECT device;
    UNICODE_STRING link;
    WCHAR link_buf[64];
};

// Driver-wide state, as a real driver keeps it in its globals.
struct Globals {
    KMUTEX stats_lock;
    FAST_MUTEX store_lock;
    KSPIN_LOCK queue_lock;
    LIST_ENTRY queue;
    IO_CSQ csq;
    // A synchronization event: one IOCTL_TEST_SIGNAL lets one IOCTL_TEST_WAIT through, and a
    // signal sent while nobody waits is kept for the next wait.
    KEVENT signal;
    NPAGED_LOOKASIDE_LIST contexts;
    TestStats stats;
    UCHAR store[kStoreSize];
} g;

// The wait has no timeout and may block, so callers must run below DISPATCH_LEVEL and must not
// hold a spin lock.
void count(uint32_t TestStats::*field) {
    KeWaitForSingleObject(&g.stats_lock, Executive, KernelMode, FALSE, nullptr);
    g.stats.*field += 1;
    KeReleaseMutex(&g.stats_lock, FALSE);
}

// Returns the argument instead of reading irp, which may be freed once IoCompleteRequest is
// called. For buffered requests, information also tells the I/O manager how many bytes to copy
// back to the caller.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- The cancel-safe queue ----

VOID NTAPI csq_insert(PIO_CSQ, PIRP irp) {
    InsertTailList(&g.queue, &irp->Tail.Overlay.ListEntry);
    g.stats.pending++;
}
VOID NTAPI csq_remove(PIO_CSQ, PIRP irp) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    g.stats.pending--;
}
// A null irp starts the search at the head, otherwise it goes on after irp. The list is circular,
// so coming back to g.queue means the end, which an empty queue reaches at once. The peek context
// is ignored: any queued request matches.
PIRP NTAPI csq_peek(PIO_CSQ, PIRP irp, PVOID) {
    PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : g.queue.Flink;
    return next == &g.queue ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}
VOID NTAPI csq_acquire(PIO_CSQ, PKIRQL irql) { KeAcquireSpinLock(&g.queue_lock, irql); }
VOID NTAPI csq_release(PIO_CSQ, KIRQL irql) { KeReleaseSpinLock(&g.queue_lock, irql); }
// Runs when the request has left the queue and the queue lock is released, which matters because
// count may block.
VOID NTAPI csq_complete_canceled(PIO_CSQ, PIRP irp) {
    count(&TestStats::cancels);
    complete(irp, STATUS_CANCELLED, 0);
}

// ---- Dispatch routines ----

// Create: fails for the name "\deny"; otherwise gives the file a context from the lookaside list.
NTSTATUS NTAPI dispatch_create(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = sl->FileObject;
    ANSI_STRING name;
    name.Buffer = g.stats.last_file_name;
    name.MaximumLength = sizeof(g.stats.last_file_name);
    name.Length = 0;
    RtlZeroMemory(g.stats.last_file_name, sizeof(g.stats.last_file_name));
    RtlUnicodeStringToAnsiString(&name, &file->FileName, FALSE);
    UNICODE_STRING deny;
    RtlInitUnicodeString(&deny, (PCWSTR)u"\\deny");
    // TRUE ignores case, so "\DENY" is refused too. The refusal comes before the allocation
    // because a failed create gets no close that could free a context. The name is already
    // recorded by now, but creates counts successful opens alone.
    if (RtlEqualUnicodeString(&file->FileName, &deny, TRUE)) return complete(irp, STATUS_ACCESS_DENIED, 0);
    auto ctx = static_cast<FileContext*>(ExAllocateFromNPagedLookasideList(&g.contexts));
    if (!ctx) return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    ctx->magic = kFileMagic;
    ctx->file = file;
    file->FsContext = ctx;
    count(&TestStats::creates);
    return complete(irp, STATUS_SUCCESS, 0);
}

// Cleanup: counts, and deliberately leaves the queue alone: the I/O manager must cancel what
// this file left pending.
NTSTATUS NTAPI dispatch_cleanup(PDEVICE_OBJECT, PIRP irp) {
    count(&TestStats::cleanups);
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI dispatch_close(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto ctx = static_cast<FileContext*>(file->FsContext);
    // A context goes back to the list only while it carries the magic. Wiping that first and
    // clearing FsContext afterwards keeps one entry from being freed twice.
    if (ctx && ctx->magic == kFileMagic) {
        ctx->magic = 0;
        ExFreeToNPagedLookasideList(&g.contexts, ctx);
    }
    file->FsContext = nullptr;
    count(&TestStats::closes);
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI dispatch_shutdown(PDEVICE_OBJECT, PIRP irp) {
    count(&TestStats::shutdowns);
    DbgPrint("qortest: shutdown\n");
    return complete(irp, STATUS_SUCCESS, 0);
}

// Picks the buffer by the I/O flag that make_device set: the system buffer for buffered devices, a
// mapping of the caller's locked pages for direct ones. A zero-length transfer has no MDL, so
// callers treat null as an error only when len is not zero.
PUCHAR io_buffer(PDEVICE_OBJECT dev, PIRP irp) {
    if (dev->Flags & DO_BUFFERED_IO) return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (dev->Flags & DO_DIRECT_IO)
        return irp->MdlAddress ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                               : nullptr;
    return static_cast<PUCHAR>(irp->UserBuffer);
}

// Read: bytes of the store at ByteOffset; past its end, end of file.
NTSTATUS NTAPI dispatch_read(PDEVICE_OBJECT dev, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    LONGLONG at = sl->Parameters.Read.ByteOffset.QuadPart;
    ULONG len = sl->Parameters.Read.Length;
    if (at < 0 || at >= kStoreSize) return complete(irp, STATUS_END_OF_FILE, 0);
    // The check above keeps kStoreSize - at between 1 and 4096. A read across the end is
    // shortened: 10 bytes at 4090 become 6.
    if (len > kStoreSize - at) len = ULONG(kStoreSize - at);
    PUCHAR buf = io_buffer(dev, irp);
    if (len && !buf) return complete(irp, STATUS_INVALID_PARAMETER, 0);
    ExAcquireFastMutex(&g.store_lock);
    RtlCopyMemory(buf, g.store + at, len);
    ExReleaseFastMutex(&g.store_lock);
    return complete(irp, STATUS_SUCCESS, len);
}

NTSTATUS NTAPI dispatch_write(PDEVICE_OBJECT dev, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    LONGLONG at = sl->Parameters.Write.ByteOffset.QuadPart;
    ULONG len = sl->Parameters.Write.Length;
    // The store cannot grow, so a write starting outside it is an error and not an end of file.
    // One that starts inside but runs over succeeds with less: 100 bytes at 4000 write 96.
    if (at < 0 || at >= kStoreSize) return complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (len > kStoreSize - at) len = ULONG(kStoreSize - at);
    PUCHAR buf = io_buffer(dev, irp);
    if (len && !buf) return complete(irp, STATUS_INVALID_PARAMETER, 0);
    ExAcquireFastMutex(&g.store_lock);
    RtlCopyMemory(g.store + at, buf, len);
    ExReleaseFastMutex(&g.store_lock);
    return complete(irp, STATUS_SUCCESS, len);
}

// Completer threads still running; unload waits for them, as it would for a worker item.
LONG volatile g_completers = 0;

void complete_later(PIRP irp) {
    // Another thread, after a little kernel time: as a DPC or worker would.
    InterlockedIncrement(&g_completers);
    // The count goes up before the thread exists; raised inside the thread, it could still be zero
    // when driver_unload looks at it.
    std::thread([irp] {
        LARGE_INTEGER delay;
        delay.QuadPart = -10 * 1000 * 5;  // 5 ms
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        complete(irp, STATUS_SUCCESS, 0);
        InterlockedDecrement(&g_completers);
    }).detach();
}

NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG in_len = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = sl->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR sys = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_ECHO:
        // The input is already in the system buffer; a short output takes what fits.
        if (out_len < in_len) return complete(irp, STATUS_BUFFER_OVERFLOW, out_len);
        return complete(irp, STATUS_SUCCESS, in_len);
    case IOCTL_TEST_NEED16:
        if (out_len < 16) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        for (ULONG i = 0; i < 16; ++i) sys[i] = UCHAR(0xA0 + i);
        return complete(irp, STATUS_SUCCESS, 16);
    case IOCTL_TEST_FILL_OUT_DIRECT: {
        if (in_len < 1 || !irp->MdlAddress) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        auto out = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        ULONG n = MmGetMdlByteCount(irp->MdlAddress);
        // The start value comes from the system buffer, the output goes through the MDL. The
        // pattern wraps at a byte: 0xFE over four bytes gives FE, FF, 00, 01.
        for (ULONG i = 0; i < n; ++i) out[i] = UCHAR(sys[0] + i);
        return complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_TEST_SUM_IN_DIRECT: {
        // Here the MDL's buffer carries input, although its size arrives as the output length. It
        // needs 4 bytes because the sum replaces the first four: 1, 2, 3, 4 add up to 10 and
        // become 0A 00 00 00.
        if (!irp->MdlAddress || out_len < 4) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        auto data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        ULONG sum = 0;
        for (ULONG i = 0; i < out_len; ++i) sum += data[i];
        RtlCopyMemory(data, &sum, sizeof(sum));
        return complete(irp, STATUS_SUCCESS, sizeof(sum));
    }
    case IOCTL_TEST_REVERSE_NEITHER: {
        auto in = static_cast<PUCHAR>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
        auto out = static_cast<PUCHAR>(irp->UserBuffer);
        // These are the caller's own addresses, so the code depends on running in the calling
        // process. An empty input may come with null pointers; "abc" comes out as "cba".
        if (out_len < in_len || (in_len && (!in || !out))) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        for (ULONG i = 0; i < in_len; ++i) out[i] = in[in_len - 1 - i];
        return complete(irp, STATUS_SUCCESS, in_len);
    }
    case IOCTL_TEST_PEND:
        // Left pending in the queue until IOCTL_TEST_COMPLETE_PENDING or cancellation.
        IoCsqInsertIrp(&g.csq, irp, nullptr);
        // IoCsqInsertIrp has marked the IRP pending, which obliges this routine to return
        // STATUS_PENDING. irp must not be touched here any more, as another thread may already
        // have completed it.
        return STATUS_PENDING;
    case IOCTL_TEST_COMPLETE_PENDING: {
        ULONG n = 0;
        // Removal also clears the cancel routine, so a request leaves the queue either here or by
        // cancellation, not both. n counts the requests handed to complete_later, which may not
        // have completed yet.
        while (PIRP queued = IoCsqRemoveNextIrp(&g.csq, nullptr)) {
            complete_later(queued);
            ++n;
        }
        if (out_len < sizeof(ULONG)) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(sys, &n, sizeof(n));
        return complete(irp, STATUS_SUCCESS, sizeof(n));
    }
    case IOCTL_TEST_STATS: {
        if (out_len < sizeof(TestStats)) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KeWaitForSingleObject(&g.stats_lock, Executive, KernelMode, FALSE, nullptr);
        TestStats s = g.stats;
        KeReleaseMutex(&g.stats_lock, FALSE);
        // These fields describe the request and not the driver, so they go into the copy and leave
        // g.stats as it was.
        s.is32bit = IoIs32bitProcess(irp) ? 1 : 0;
        s.user_mode = irp->RequestorMode == UserMode ? 1 : 0;
        auto ctx = static_cast<FileContext*>(sl->FileObject->FsContext);
        s.fs_context_ok = ctx && ctx->magic == kFileMagic && ctx->file == sl->FileObject;
        RtlCopyMemory(sys, &s, sizeof(s));
        return complete(irp, STATUS_SUCCESS, sizeof(s));
    }
    case IOCTL_TEST_WAIT: {
        if (in_len < sizeof(TestWait)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        TestWait w;
        RtlCopyMemory(&w, sys, sizeof(w));
        LARGE_INTEGER timeout;
        // Negative means relative to now, in units of 100 ns: 250 milliseconds become -2,500,000.
        timeout.QuadPart = -LONGLONG(w.milliseconds) * 10000;
        NTSTATUS st = KeWaitForSingleObject(&g.signal, Executive, KernelMode, FALSE, &timeout);
        // STATUS_TIMEOUT counts as a success code, so it is turned into an error that the caller
        // can see.
        return complete(irp, st == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_SUCCESS, 0);
    }
    case IOCTL_TEST_SIGNAL: KeSetEvent(&g.signal, IO_NO_INCREMENT, FALSE); return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_LOG: {
        // An error log entry with the input text as its one insertion string.
        WCHAR text[32];
        // Keeps one of the 32 characters for the terminator; input past 31 bytes is cut off.
        ULONG n = in_len < 31 ? in_len : 31;
        for (ULONG i = 0; i < n; ++i) text[i] = sys[i];
        text[n] = 0;
        UCHAR size = UCHAR(sizeof(IO_ERROR_LOG_PACKET) + (n + 1) * sizeof(WCHAR));
        auto entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(sl->DeviceObject, size));
        if (!entry) return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        entry->ErrorCode = STATUS_DEVICE_NOT_READY;
        entry->UniqueErrorValue = 42;
        entry->FinalStatus = STATUS_IO_TIMEOUT;
        entry->NumberOfStrings = 1;
        entry->StringOffset = USHORT(sizeof(IO_ERROR_LOG_PACKET));
        entry->DumpDataSize = sizeof(ULONG);
        entry->DumpData[0] = 0xCAFEF00D;
        RtlCopyMemory(reinterpret_cast<PUCHAR>(entry) + entry->StringOffset, text, (n + 1) * sizeof(WCHAR));
        // The entry belongs to the system from here on, so the debug line below prints from the
        // local text.
        IoWriteErrorLogEntry(entry);
        DbgPrint("qortest: logged %ws (%d)\n", text, int(n));
        return complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_TEST_COMPLETE_TWICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case IOCTL_TEST_STATUS: {
        // Completes with the status the caller asks for.
        if (in_len < sizeof(NTSTATUS)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        NTSTATUS st;
        RtlCopyMemory(&st, sys, sizeof(st));
        return complete(irp, st, 0);
    }
    case IOCTL_TEST_NEEDS_WRITE: return complete(irp, STATUS_SUCCESS, 0);
    default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Also cleans up after a failed DriverEntry, so it must cope with no devices at all. Completer
// threads are waited for first because they run this driver's code and use its globals.
VOID NTAPI driver_unload(PDRIVER_OBJECT driver) {
    LARGE_INTEGER tick;
    tick.QuadPart = -10 * 1000;  // 1 ms
    while (InterlockedCompareExchange(&g_completers, 0, 0) != 0) KeDelayExecutionThread(KernelMode, FALSE, &tick);
    // IoDeleteDevice takes the device off the driver's list, so reading the head again moves the
    // loop on. The link's name lies in the extension and must be used before the device goes.
    while (PDEVICE_OBJECT dev = driver->DeviceObject) {
        auto ext = static_cast<DeviceExtension*>(dev->DeviceExtension);
        IoDeleteSymbolicLink(&ext->link);
        IoUnregisterShutdownNotification(dev);
        IoDeleteDevice(dev);
    }
    ExDeleteNPagedLookasideList(&g.contexts);
}

// Makes a device together with its symbolic link, or neither: if the link fails, the device is
// deleted again. That way driver_unload meets only devices whose link was created.
NTSTATUS make_device(PDRIVER_OBJECT driver, const char16_t* name, const char16_t* link, ULONG io_flag,
                     BOOLEAN exclusive) {
    UNICODE_STRING dev_name;
    RtlInitUnicodeString(&dev_name, reinterpret_cast<PCWSTR>(name));
    PDEVICE_OBJECT dev;
    NTSTATUS st = IoCreateDevice(driver, sizeof(DeviceExtension), &dev_name, FILE_DEVICE_UNKNOWN, 0, exclusive, &dev);
    if (!NT_SUCCESS(st)) return st;
    dev->Flags |= io_flag;
    auto ext = static_cast<DeviceExtension*>(dev->DeviceExtension);
    ext->device = dev;
    ext->link.Buffer = ext->link_buf;
    ext->link.Length = 0;
    // Lengths are in bytes, 128 here. "\DosDevices\QorTestDirect" has 25 characters and sets
    // Length to 50.
    ext->link.MaximumLength = sizeof(ext->link_buf);
    RtlAppendUnicodeToString(&ext->link, reinterpret_cast<PCWSTR>(link));
    st = IoCreateSymbolicLink(&ext->link, &dev_name);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(dev);
        return st;
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    RtlZeroMemory(&g.stats, sizeof(g.stats));
    RtlZeroMemory(g.store, sizeof(g.store));
    KeInitializeMutex(&g.stats_lock, 0);
    ExInitializeFastMutex(&g.store_lock);
    KeInitializeSpinLock(&g.queue_lock);
    InitializeListHead(&g.queue);
    KeInitializeEvent(&g.signal, SynchronizationEvent, FALSE);
    IoCsqInitialize(&g.csq, csq_insert, csq_remove, csq_peek, csq_acquire, csq_release, csq_complete_canceled);
    ExInitializeNPagedLookasideList(&g.contexts, nullptr, nullptr, 0, sizeof(FileContext), kTag, 0);

    NTSTATUS st = make_device(driver, u"\\Device\\QorTest", u"\\DosDevices\\QorTest", DO_BUFFERED_IO, FALSE);
    if (NT_SUCCESS(st))
        st = make_device(driver, u"\\Device\\QorTestDirect", u"\\DosDevices\\QorTestDirect", DO_DIRECT_IO, FALSE);
    if (NT_SUCCESS(st)) st = make_device(driver, u"\\Device\\QorTestExcl", u"\\??\\QorTestExcl", DO_BUFFERED_IO, TRUE);
    if (!NT_SUCCESS(st)) {
        // The I/O manager does not call DriverUnload when DriverEntry fails, so the devices made
        // so far are removed here.
        driver_unload(driver);
        return st;
    }
    IoRegisterShutdownNotification(driver->DeviceObject);

    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
    driver->MajorFunction[IRP_MJ_READ] = dispatch_read;
    driver->MajorFunction[IRP_MJ_WRITE] = dispatch_write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = dispatch_shutdown;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
