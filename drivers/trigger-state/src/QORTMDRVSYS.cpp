// The trigger state driver: one copy of the PXI Express trigger table for the whole machine. It
// answers a whole-table read and a one-record write, each atomic under one kernel mutex.
#include <ntddk.h>

#include "qorpxi/trigmgr_table.h"

namespace {

// Keeps a single trigger table in the device extension and serves it to every process over two
// buffered controls. A read copies out the whole table; a write takes a whole table from the
// caller but stores only the record its index names. Both copies run under the extension's mutex,
// so a reader never sees a half-written record. DriverEntry creates the device, its link and the
// zeroed table, and unload removes them, so the contents last only as long as the driver stays
// loaded.
struct TrigMgrDeviceExtension {
    PDEVICE_OBJECT device;
    UNICODE_STRING device_name;
    UNICODE_STRING link_name;
    UCHAR table[TRIGMGR_TABLE_SIZE];
    KMUTEX table_lock;
};

// UNICODE_STRINGs point at these arrays without copying them, so they need static lifetime.
const char16_t kDeviceName[] = u"\\Device\\QORTMDRVSYS";
const char16_t kLinkName[] = u"\\DosDevices\\QORTMDRVSYS";

// The request must not be touched after completion, so the status is returned from the argument.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI dispatch_create_close(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }

NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT dev, PIRP irp) {
    auto ext = static_cast<TrigMgrDeviceExtension*>(dev->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    ULONG in_len = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = sl->Parameters.DeviceIoControl.OutputBufferLength;
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);

    if (code == IOCTL_TRIGMGR_READ_INFO) {
        // A shorter buffer would get a cut table the caller could mistake for the whole one.
        if (out_len < TRIGMGR_TABLE_SIZE || !buffer) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        KeWaitForSingleObject(&ext->table_lock, Executive, KernelMode, FALSE, nullptr);
        RtlCopyMemory(buffer, ext->table, TRIGMGR_TABLE_SIZE);
        KeReleaseMutex(&ext->table_lock, FALSE);
        complete(irp, STATUS_SUCCESS, TRIGMGR_TABLE_SIZE);
        return STATUS_SUCCESS;
    }
    if (code == IOCTL_TRIGMGR_WRITE_CHASSIS) {
        if (in_len < TRIGMGR_TABLE_SIZE || !buffer) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        ULONG index;
        // Read as unsigned, a negative index becomes huge, so one comparison rejects both ends of
        // the range.
        RtlCopyMemory(&index, buffer + offsetof(TrigMgrInfo, nWriteIndex), sizeof(index));
        if (index >= TRIGMGR_MAX_CHASSIS) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        // The last record, index 9, starts at 12 + 9 * 2664 = 23988 and ends exactly at 26652. The
        // stored header is never written.
        ULONG at = TRIGMGR_HEADER_SIZE + index * TRIGMGR_RECORD_SIZE;
        KeWaitForSingleObject(&ext->table_lock, Executive, KernelMode, FALSE, nullptr);
        RtlCopyMemory(ext->table + at, buffer + at, TRIGMGR_RECORD_SIZE);
        KeReleaseMutex(&ext->table_lock, FALSE);
        complete(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    return complete(irp, STATUS_INVALID_PARAMETER, 0);
}

VOID NTAPI driver_unload(PDRIVER_OBJECT driver) {
    while (PDEVICE_OBJECT dev = driver->DeviceObject) {
        auto ext = static_cast<TrigMgrDeviceExtension*>(dev->DeviceExtension);
        // The link goes first, because its name lives in the extension that is freed with the
        // device.
        IoDeleteSymbolicLink(&ext->link_name);
        IoDeleteDevice(dev);
    }
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING device_name;
    RtlInitUnicodeString(&device_name, reinterpret_cast<PCWSTR>(kDeviceName));
    PDEVICE_OBJECT dev = nullptr;
    NTSTATUS st =
        IoCreateDevice(driver, sizeof(TrigMgrDeviceExtension), &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    dev->Flags |= DO_BUFFERED_IO;
    auto ext = static_cast<TrigMgrDeviceExtension*>(dev->DeviceExtension);
    ext->device = dev;
    ext->device_name = device_name;
    RtlInitUnicodeString(&ext->link_name, reinterpret_cast<PCWSTR>(kLinkName));
    st = IoCreateSymbolicLink(&ext->link_name, &ext->device_name);
    if (!NT_SUCCESS(st)) {
        // Unload is not called when DriverEntry fails, so the device has to be deleted here.
        IoDeleteDevice(dev);
        return st;
    }
    KeInitializeMutex(&ext->table_lock, 0);
    // Until the first write, readers get all zeros, which marks every record and client slot as
    // free.
    RtlZeroMemory(ext->table, sizeof(ext->table));
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
