// QORTMDRVSYS, the trigger state driver: one copy of the PXI Express trigger table for the whole
// machine, which every process of the PXI Express trigger manager reads and stores. It answers a
// whole-table read and a one-record write, each atomic under one kernel mutex. A legacy (not Plug
// and Play) driver: one device made at load, \Device\QORTMDRVSYS with the link
// \DosDevices\QORTMDRVSYS. Every request completes at once in the caller's thread.
#include <ntddk.h>

#include "qordrv/complete_request.h"
#include "qorpxi/trigmgr_table.h"

namespace {

// The one device's extension, zero-filled by IoCreateDevice and set up by DriverEntry.
typedef struct QORTMDRV_DEVICE_EXTENSION {
    PDEVICE_OBJECT device;
    UNICODE_STRING device_name;       // \Device\QORTMDRVSYS (a constant string)
    UNICODE_STRING link_name;         // \DosDevices\QORTMDRVSYS (a constant string)
    UCHAR table[TRIGMGR_TABLE_SIZE];  // the trigger table; all zero at load (no chassis, no client)
    KMUTEX table_lock;                // guards table: every read and write of it is whole under it
} QORTMDRV_DEVICE_EXTENSION, *PQORTMDRV_DEVICE_EXTENSION;

// UNICODE_STRINGs point at these arrays without copying them, so they need static lifetime.
const char16_t kDeviceName[] = u"\\Device\\QORTMDRVSYS";
const char16_t kLinkName[] = u"\\DosDevices\\QORTMDRVSYS";

PQORTMDRV_DEVICE_EXTENSION ext_of(PDEVICE_OBJECT dev) {
    return static_cast<PQORTMDRV_DEVICE_EXTENSION>(dev->DeviceExtension);
}

// IOCTL_TRIGMGR_READ_INFO: the whole table into the output buffer. A shorter buffer would get a
// cut table the caller could mistake for the whole one: STATUS_INVALID_PARAMETER.
NTSTATUS read_table(PQORTMDRV_DEVICE_EXTENSION ext, PUCHAR buffer, ULONG out_len, ULONG_PTR& bytes) {
    if (out_len < TRIGMGR_TABLE_SIZE || !buffer) return STATUS_INVALID_PARAMETER;
    KeWaitForSingleObject(&ext->table_lock, Executive, KernelMode, FALSE, nullptr);
    RtlCopyMemory(buffer, ext->table, TRIGMGR_TABLE_SIZE);
    KeReleaseMutex(&ext->table_lock, FALSE);
    bytes = TRIGMGR_TABLE_SIZE;
    return STATUS_SUCCESS;
}

// IOCTL_TRIGMGR_WRITE_CHASSIS: the input is a whole table; only the chassis record its header's
// write index names is stored. A short input or an index past the last record:
// STATUS_INVALID_PARAMETER, and the table stays as it was.
NTSTATUS write_chassis(PQORTMDRV_DEVICE_EXTENSION ext, const UCHAR* buffer, ULONG in_len) {
    if (in_len < TRIGMGR_TABLE_SIZE || !buffer) return STATUS_INVALID_PARAMETER;
    ULONG index;
    RtlCopyMemory(&index, buffer + offsetof(TrigMgrInfo, nWriteIndex), sizeof(index));
    if (index >= TRIGMGR_MAX_CHASSIS) return STATUS_INVALID_PARAMETER;
    ULONG at = TRIGMGR_HEADER_SIZE + index * TRIGMGR_RECORD_SIZE;
    KeWaitForSingleObject(&ext->table_lock, Executive, KernelMode, FALSE, nullptr);
    RtlCopyMemory(ext->table + at, buffer + at, TRIGMGR_RECORD_SIZE);
    KeReleaseMutex(&ext->table_lock, FALSE);
    return STATUS_SUCCESS;
}

// Create and close: always succeed; the driver keeps nothing per handle.
NTSTATUS NTAPI dispatch_create_close(PDEVICE_OBJECT, PIRP irp) { return complete_request(irp, STATUS_SUCCESS, 0); }

// The two device controls (buffered); any other code fails with STATUS_INVALID_PARAMETER. Completes
// here, once, with the control's status and 0 bytes on failure.
NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT dev, PIRP irp) {
    PQORTMDRV_DEVICE_EXTENSION ext = ext_of(dev);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    ULONG_PTR bytes = 0;
    NTSTATUS st = STATUS_INVALID_PARAMETER;
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TRIGMGR_READ_INFO:
        st = read_table(ext, buffer, sl->Parameters.DeviceIoControl.OutputBufferLength, bytes);
        break;
    case IOCTL_TRIGMGR_WRITE_CHASSIS:
        st = write_chassis(ext, buffer, sl->Parameters.DeviceIoControl.InputBufferLength);
        break;
    default: break;
    }
    return complete_request(irp, st, NT_SUCCESS(st) ? bytes : 0);
}

// Deletes the link and the device, in the reverse order of DriverEntry.
VOID NTAPI driver_unload(PDRIVER_OBJECT driver) {
    while (PDEVICE_OBJECT dev = driver->DeviceObject) {
        IoDeleteSymbolicLink(&ext_of(dev)->link_name);
        IoDeleteDevice(dev);
    }
}

}  // namespace

// Makes the device and its link (a failed link deletes the device again) with an empty table,
// then sets the entry points.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING device_name;
    RtlInitUnicodeString(&device_name, reinterpret_cast<PCWSTR>(kDeviceName));
    PDEVICE_OBJECT dev = nullptr;
    NTSTATUS st =
        IoCreateDevice(driver, sizeof(QORTMDRV_DEVICE_EXTENSION), &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    dev->Flags |= DO_BUFFERED_IO;
    PQORTMDRV_DEVICE_EXTENSION ext = ext_of(dev);
    ext->device = dev;
    ext->device_name = device_name;
    RtlInitUnicodeString(&ext->link_name, reinterpret_cast<PCWSTR>(kLinkName));
    st = IoCreateSymbolicLink(&ext->link_name, &ext->device_name);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(dev);
        return st;
    }
    KeInitializeMutex(&ext->table_lock, 0);
    RtlZeroMemory(ext->table, sizeof(ext->table));
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
