// Plug and Play: the start (after the lower driver), the removal; everything else passes down, so
// an instrument stays started until it is removed.
#include "qorpxi.h"

namespace {

// Interfaces are enabled in this order and disabled in the reverse.
const int kEnableOrder[QORPXI_IF_COUNT] = {QORPXI_IF_MESSAGE, QORPXI_IF_STREAM, QORPXI_IF_EVENT, QORPXI_IF_REGISTERS};

PDEVICE_EXTENSION ext_of(PDEVICE_OBJECT dev) { return static_cast<PDEVICE_EXTENSION>(dev->DeviceExtension); }

// Holds the start request for its dispatch routine once the lower driver is done with it.
NTSTATUS NTAPI start_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Maps, starts the worker and interrupt, sets up DMA and enables the four interfaces; a failure
// undoes the steps before it in reverse and leaves the instrument as it was after adding.
NTSTATUS QORPXI_PnP_start_device(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_EXTENSION ext = ext_of(fdo);
    PCM_RESOURCE_LIST translated =
        IoGetCurrentIrpStackLocation(irp)->Parameters.StartDevice.AllocatedResourcesTranslated;
    PCM_PARTIAL_RESOURCE_LIST partial =
        translated && translated->Count ? &translated->List[0].PartialResourceList : nullptr;
    NTSTATUS st = map_hardware(ext, partial);
    if (!NT_SUCCESS(st)) {
        QORPXI_PRINT("QORPXI_PnP_start_device", "map_hardware returning status 0x%x", unsigned(st));
        return st;
    }
    st = start_stread(ext);
    if (!NT_SUCCESS(st)) {
        unmap_hardware(ext);
        QORPXI_PRINT("QORPXI_PnP_start_device", "start_stread returning status 0x%x", unsigned(st));
        return st;
    }
    st = init_dma(ext);
    if (!NT_SUCCESS(st)) {
        stop_stread(ext);
        unmap_hardware(ext);
        return st;
    }
    for (int i = 0; i < QORPXI_IF_COUNT; ++i) {
        st = IoSetDeviceInterfaceState(&ext->interface_name[kEnableOrder[i]], TRUE);
        if (NT_SUCCESS(st)) continue;
        QORPXI_PRINT("QORPXI_PnP_start_device", "IoSetDeviceInterfaceState failed: 0x%x", unsigned(st));
        while (i-- > 0) IoSetDeviceInterfaceState(&ext->interface_name[kEnableOrder[i]], FALSE);
        free_dma(ext);
        stop_stread(ext);
        unmap_hardware(ext);
        return st;
    }
    return STATUS_SUCCESS;
}

// Frees one channel's names after disabling its interface; the disable's status.
NTSTATUS drop_channel(PDEVICE_EXTENSION ext, int channel) {
    NTSTATUS st = STATUS_SUCCESS;
    if (ext->interface_name[channel].Buffer) st = IoSetDeviceInterfaceState(&ext->interface_name[channel], FALSE);
    if (ext->dos_name[channel].Buffer) {
        IoDeleteSymbolicLink(&ext->dos_name[channel]);
        ExFreePoolWithTag(ext->dos_name[channel].Buffer, QORPXI_TAG_NAME);
        ext->dos_name[channel].Buffer = nullptr;
    }
    RtlFreeUnicodeString(&ext->interface_name[channel]);
    return st;
}

// Tears the instrument down, passes the removal down, detaches and deletes the FDO. Errors are
// reported and do not stop the tear-down.
NTSTATUS QORPXI_PnP_remove_device(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_EXTENSION ext = ext_of(fdo);
    static const int kDropOrder[] = {QORPXI_IF_STREAM, QORPXI_IF_EVENT, QORPXI_IF_REGISTERS};
    for (int channel : kDropOrder) drop_channel(ext, channel);
    NTSTATUS st = drop_channel(ext, QORPXI_IF_MESSAGE);
    if (!NT_SUCCESS(st))
        QORPXI_PRINT("QORPXI_PnP_remove_device", "IoSetDeviceInterfaceState failed: 0x%x", unsigned(st));
    release_registers_mapping(ext);
    stop_stread(ext);
    cancel_channels(ext);  // nothing left queued, stored or in progress on the common buffer
    // The message timers outlive the requests they timed (a cancelled read leaves its timer set);
    // they live in the extension, so they stop before it goes. A DPC the last interrupt or a timer
    // queued may still be waiting; it uses the device object and the extension, so it runs first.
    KeCancelTimer(&ext->reader_timer);
    KeCancelTimer(&ext->writer_timer);
    KeFlushQueuedDpcs();
    free_dma(ext);
    unmap_hardware(ext);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT lower = ext->lower;
    st = IoCallDriver(lower, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(fdo);
    return st;
}

}  // namespace

// START: passed down first, then started here and completed with the result. REMOVE: torn down
// and passed down. Anything else: passed down untouched.
NTSTATUS NTAPI QORPXI_PnP(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_EXTENSION ext = ext_of(fdo);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, start_completion, &done, TRUE, TRUE, TRUE);
        NTSTATUS st = IoCallDriver(ext->lower, irp);
        if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        st = irp->IoStatus.Status;
        if (NT_SUCCESS(st)) st = QORPXI_PnP_start_device(fdo, irp);
        return complete_request(irp, st, irp->IoStatus.Information);
    }
    case IRP_MN_REMOVE_DEVICE: return QORPXI_PnP_remove_device(fdo, irp);
    default: IoSkipCurrentIrpStackLocation(irp); return IoCallDriver(ext->lower, irp);
    }
}
