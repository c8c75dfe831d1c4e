// A Plug and Play function driver for tests only, shaped like the instrument driver: an FDO per
// PDO, two interfaces with reference strings and a DOS link each, a start that passes down first
// and then reads its translated resources (it needs an interrupt), removal, power. Every event goes
// to the debugger output as one "PNPTEST ..." line, which the tests read in order.
#include <ntddk.h>

namespace {

// {6E0A3C52-91B7-4D2F-A8E3-5B1C07D9F264}: the test's registers-like interface; the other is
// {6E0A3C52-91B7-4D2F-A8E3-5B1C07D9F265}.
const GUID kRegistersClass = {0x6e0a3c52, 0x91b7, 0x4d2f, {0xa8, 0xe3, 0x5b, 0x1c, 0x07, 0xd9, 0xf2, 0x64}};
const GUID kMessageClass = {0x6e0a3c52, 0x91b7, 0x4d2f, {0xa8, 0xe3, 0x5b, 0x1c, 0x07, 0xd9, 0xf2, 0x65}};
constexpr int kChannels = 2;

// Driver data, kept as the driver-object extension.
struct DriverData {
    LONG devices;  // FDOs alive
};

// One per FDO.
struct DeviceExtension {
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT lower;  // what the attach returned
    PDEVICE_OBJECT pdo;
    ULONG bus;                                 // the PDO's bus number
    UNICODE_STRING interface_name[kChannels];  // from IoRegisterDeviceInterface
    UNICODE_STRING dos_name[kChannels];        // "\DosDevices\qorpnptest-<channel><bus>"
    WCHAR dos_buf[kChannels][40];
    BOOLEAN started;
};

void print_descriptors(const char* which, PCM_RESOURCE_LIST list) {
    if (!list || list->Count < 1) {
        DbgPrint("PNPTEST %s none\n", which);
        return;
    }
    PCM_PARTIAL_RESOURCE_LIST p = &list->List[0].PartialResourceList;
    DbgPrint("PNPTEST %s count=%lu bus=%lu\n", which, p->Count, list->List[0].BusNumber);
    for (ULONG i = 0; i < p->Count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &p->PartialDescriptors[i];
        if (d->Type == CmResourceTypeMemory)
            DbgPrint("PNPTEST %s %lu memory 0x%llx %lu\n", which, i, (unsigned long long)d->u.Memory.Start.QuadPart,
                     d->u.Memory.Length);
        else if (d->Type == CmResourceTypeInterrupt)
            DbgPrint("PNPTEST %s %lu interrupt level=%lu vector=%lu latched=%d\n", which, i, d->u.Interrupt.Level,
                     d->u.Interrupt.Vector, int(d->Flags & CM_RESOURCE_INTERRUPT_LATCHED));
        else
            DbgPrint("PNPTEST %s %lu type 0x%x\n", which, i, unsigned(d->Type));
    }
}

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

NTSTATUS NTAPI start_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void set_interfaces(DeviceExtension* ext, BOOLEAN on) {
    for (int c = 0; c < kChannels; ++c)
        if (ext->interface_name[c].Buffer) {
            NTSTATUS st = IoSetDeviceInterfaceState(&ext->interface_name[c], on);
            DbgPrint("PNPTEST interface %d %s 0x%08x\n", c, on ? "on" : "off", unsigned(st));
        }
}

// Contract: START passes down first and then needs an interrupt among the translated resources
// (else it fails with STATUS_UNSUCCESSFUL, leaving the device added); REMOVE undoes AddDevice;
// everything else is passed down untouched.
NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto ext = static_cast<DeviceExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    switch (loc->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, start_done, &done, TRUE, TRUE, TRUE);
        NTSTATUS st = IoCallDriver(ext->lower, irp);
        if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        st = irp->IoStatus.Status;
        if (NT_SUCCESS(st)) {
            print_descriptors("raw", loc->Parameters.StartDevice.AllocatedResources);
            PCM_RESOURCE_LIST t = loc->Parameters.StartDevice.AllocatedResourcesTranslated;
            print_descriptors("translated", t);
            BOOLEAN interrupt = FALSE;
            // Indexed as WDK drivers do: the descriptor array runs past its declared [1].
            if (t && t->Count)
                for (ULONG i = 0; i < t->List[0].PartialResourceList.Count; ++i)
                    if (t->List[0].PartialResourceList.PartialDescriptors[i].Type == CmResourceTypeInterrupt)
                        interrupt = TRUE;
            if (!interrupt) st = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(st)) {
            set_interfaces(ext, TRUE);
            ext->started = TRUE;
        }
        DbgPrint("PNPTEST START bus=%lu status=0x%08x\n", ext->bus, unsigned(st));
        return complete(irp, st, irp->IoStatus.Information);
    }
    case IRP_MN_REMOVE_DEVICE: {
        DbgPrint("PNPTEST REMOVE bus=%lu\n", ext->bus);
        set_interfaces(ext, FALSE);
        for (int c = 0; c < kChannels; ++c) {
            if (ext->dos_name[c].Buffer) IoDeleteSymbolicLink(&ext->dos_name[c]);
            RtlFreeUnicodeString(&ext->interface_name[c]);
        }
        auto data = static_cast<DriverData*>(IoGetDriverObjectExtension(fdo->DriverObject, (PVOID)DriverEntry));
        if (data) data->devices--;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS st = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(fdo);  // the extension goes with it
        return st;
    }
    default: {
        static const char* names[] = {"START", "QUERY_REMOVE", "REMOVE",     "CANCEL_REMOVE",
                                      "STOP",  "QUERY_STOP",   "CANCEL_STOP"};
        if (loc->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
            DbgPrint("PNPTEST SURPRISE_REMOVAL bus=%lu\n", ext->bus);
        else if (loc->MinorFunction < 7)
            DbgPrint("PNPTEST %s bus=%lu\n", names[loc->MinorFunction], ext->bus);
        else
            DbgPrint("PNPTEST minor 0x%x bus=%lu\n", unsigned(loc->MinorFunction), ext->bus);
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    }
    }
}

// Contract: logged and passed down, never completed here.
NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT fdo, PIRP irp) {
    auto ext = static_cast<DeviceExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    DbgPrint("PNPTEST POWER minor=%u type=%d state=%d bus=%lu\n", unsigned(loc->MinorFunction),
             int(loc->Parameters.Power.Type), int(loc->Parameters.Power.State.SystemState), ext->bus);
    if (RtlIsNtDdiVersionAvailable(NTDDI_VISTA)) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

// Contract: create, cleanup and close succeed and are logged with the file name.
NTSTATUS NTAPI dispatch_file(PDEVICE_OBJECT fdo, PIRP irp) {
    auto ext = static_cast<DeviceExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    const char* what = loc->MajorFunction == IRP_MJ_CREATE    ? "CREATE"
                       : loc->MajorFunction == IRP_MJ_CLEANUP ? "CLEANUP"
                                                              : "CLOSE";
    DbgPrint("PNPTEST %s \"%wZ\" bus=%lu\n", what, &loc->FileObject->FileName, ext->bus);
    return complete(irp, STATUS_SUCCESS);
}

// Contract: any control answers the bus number (4 bytes, buffered).
NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT fdo, PIRP irp) {
    auto ext = static_cast<DeviceExtension*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    if (loc->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG))
        return complete(irp, STATUS_BUFFER_TOO_SMALL);
    *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = ext->bus;
    return complete(irp, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    ULONG bus = 0, got = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof(bus), &bus, &got))) bus = 0;
    WCHAR hwid[512] = {};
    NTSTATUS pst = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof(hwid) - 2, hwid, &got);
    UNICODE_STRING hw;
    RtlInitUnicodeString(&hw, hwid);
    DbgPrint("PNPTEST AddDevice bus=%lu hwid=%wZ status=0x%08x\n", bus, &hw, unsigned(pst));
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS st = IoCreateDevice(driver, sizeof(DeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                 FALSE, &fdo);
    if (!NT_SUCCESS(st)) return st;
    auto ext = static_cast<DeviceExtension*>(fdo->DeviceExtension);
    RtlZeroMemory(ext, sizeof(*ext));
    ext->fdo = fdo;
    ext->pdo = pdo;
    ext->bus = bus;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!ext->lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    static const char16_t* refs[kChannels] = {u"Registers", u"Message"};
    static const char16_t* dos[kChannels] = {u"\\DosDevices\\qorpnptest-registers%d",
                                             u"\\DosDevices\\qorpnptest-message%d"};
    const GUID* classes[kChannels] = {&kRegistersClass, &kMessageClass};
    for (int c = 0; c < kChannels; ++c) {
        UNICODE_STRING ref;
        RtlInitUnicodeString(&ref, (PCWSTR)refs[c]);
        st = IoRegisterDeviceInterface(pdo, classes[c], &ref, &ext->interface_name[c]);
        if (!NT_SUCCESS(st)) {
            for (int k = 0; k < c; ++k) {
                IoDeleteSymbolicLink(&ext->dos_name[k]);
                RtlFreeUnicodeString(&ext->interface_name[k]);
            }
            IoDetachDevice(ext->lower);
            IoDeleteDevice(fdo);
            return st;
        }
        RtlStringCbPrintfW(ext->dos_buf[c], sizeof(ext->dos_buf[c]), (PCWSTR)dos[c], int(bus));
        RtlInitUnicodeString(&ext->dos_name[c], ext->dos_buf[c]);
        if (!NT_SUCCESS(IoCreateSymbolicLink(&ext->dos_name[c], &ext->interface_name[c])))
            ext->dos_name[c].Buffer = nullptr;
    }
    auto data = static_cast<DriverData*>(IoGetDriverObjectExtension(driver, (PVOID)DriverEntry));
    if (data) data->devices++;
    fdo->Flags |= DO_BUFFERED_IO;
    fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

VOID NTAPI unload(PDRIVER_OBJECT driver) {
    auto data = static_cast<DriverData*>(IoGetDriverObjectExtension(driver, (PVOID)DriverEntry));
    DbgPrint("PNPTEST Unload devices=%ld\n", data ? data->devices : -1L);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    DriverData* data = nullptr;
    NTSTATUS st = IoAllocateDriverObjectExtension(driver, (PVOID)DriverEntry, sizeof(DriverData), (PVOID*)&data);
    if (!NT_SUCCESS(st)) return st;
    RtlZeroMemory(data, sizeof(*data));
    PVOID again = nullptr;
    if (IoAllocateDriverObjectExtension(driver, (PVOID)DriverEntry, 8, &again) != STATUS_OBJECT_NAME_COLLISION || again)
        return STATUS_UNSUCCESSFUL;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = unload;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_file;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_file;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_file;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    DbgPrint("PNPTEST DriverEntry\n");
    return STATUS_SUCCESS;
}
