// Loading and unloading, and adding an instrument.
#include "qorpxi.h"

namespace {

// Interface classes and reference strings, in interface order.
const GUID kInterfaceClass[QORPXI_IF_COUNT] = {
    {0x5c71e2a4, 0x93d0, 0x4b6f, {0x8e, 0x21, 0x07, 0xa9, 0xc4, 0xd3, 0xb1, 0x58}},
    {0xa3e86f10, 0x2c4b, 0x47d9, {0x9b, 0x05, 0x61, 0xf2, 0xd8, 0xc7, 0xe0, 0x94}},
    {0xe1049b7c, 0x5f38, 0x4a62, {0xa7, 0xd3, 0xc2, 0x8b, 0x05, 0x91, 0x6e, 0x4f}},
    {0x2b8d4c61, 0xe7a5, 0x4093, {0xb6, 0x4f, 0x9d, 0x13, 0xa0, 0xf7, 0xc8, 0x25}},
};
const char16_t* const kReference[QORPXI_IF_COUNT] = {u"Message", u"Event", u"Stream", u"Registers"};
const char16_t* const kDosFormat[QORPXI_IF_COUNT] = {
    u"\\DosDevices\\qor-pxi-message%d", u"\\DosDevices\\qor-pxi-event%d", u"\\DosDevices\\qor-pxi-stream%d",
    u"\\DosDevices\\qor-pxi-registers%d"};

PDEVICE_EXTENSION ext_of(PDEVICE_OBJECT dev) { return static_cast<PDEVICE_EXTENSION>(dev->DeviceExtension); }

// Registers one channel's interface on the PDO and links its DOS name to it. Returns the
// registration's status; the link is best effort (its buffer, when allocated, is the extension's).
NTSTATUS register_channel(PDEVICE_EXTENSION ext, int channel) {
    UNICODE_STRING ref;
    RtlInitUnicodeString(&ref, reinterpret_cast<PCWSTR>(kReference[channel]));
    NTSTATUS st = IoRegisterDeviceInterface(ext->pdo, &kInterfaceClass[channel], &ref, &ext->interface_name[channel]);
    if (!NT_SUCCESS(st)) return st;
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, QORPXI_NAME_BYTES, QORPXI_TAG_NAME));
    if (!buffer) return st;
    RtlStringCbPrintfW(buffer, QORPXI_NAME_BYTES, reinterpret_cast<PCWSTR>(kDosFormat[channel]), int(ext->bus));
    RtlInitUnicodeString(&ext->dos_name[channel], buffer);
    ext->dos_name[channel].MaximumLength = QORPXI_NAME_BYTES;
    IoCreateSymbolicLink(&ext->dos_name[channel], &ext->interface_name[channel]);
    return st;
}

}  // namespace

// Allocates the driver data and the control-record pool, sets the entry points.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    PDRIVER_DATA data = nullptr;
    NTSTATUS st = IoAllocateDriverObjectExtension(driver, QORPXI_DRIVER_DATA_ID, sizeof(DRIVER_DATA),
                                                  reinterpret_cast<PVOID*>(&data));
    if (!NT_SUCCESS(st)) {
        QORPXI_PRINT("DriverEntry", "0x%p (%wZ)", driver, registry_path);
        return st;
    }
    RtlZeroMemory(data, sizeof(*data));
    ExInitializeNPagedLookasideList(&data->control_pool, nullptr, nullptr, 0, QORPXI_CONTROL_RECORD_BYTES,
                                    QORPXI_TAG_CONTROL, 0);
    KeInitializeSpinLock(&data->pools_lock);
    InitializeListHead(&data->retired_pools);
    driver->DriverExtension->AddDevice = QORPXI_AddDevice;
    driver->DriverUnload = QORPXI_Unload;
    driver->MajorFunction[IRP_MJ_CREATE] = QORPXI_Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = QORPXI_Close;
    driver->MajorFunction[IRP_MJ_READ] = QORPXI_Read;
    driver->MajorFunction[IRP_MJ_WRITE] = QORPXI_Write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = QORPXI_DeviceControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = QORPXI_Cleanup;
    driver->MajorFunction[IRP_MJ_POWER] = QORPXI_Power;
    driver->MajorFunction[IRP_MJ_PNP] = QORPXI_PnP;
    log_event(QORPXI_MSG_DRIVER_LOADED, driver, nullptr);
    return STATUS_SUCCESS;
}

// Deletes the pools; the FDOs are gone by now (each was deleted at its removal).
VOID NTAPI QORPXI_Unload(PDRIVER_OBJECT driver) {
    PDRIVER_DATA data = driver_data(driver);
    if (data) {
        delete_pools(data);
    } else {
        QORPXI_PRINT("QORPXI_Unload", "dox not valid!!!");
    }
    log_event(QORPXI_MSG_DRIVER_UNLOADED, driver, nullptr);
}

// Creates the instrument's FDO named by its PCI bus, attaches it over the PDO and registers the
// four channel interfaces (disabled until the start). Fails, with nothing left behind, when the
// FDO, the attach or the message interface cannot be had; the other three are best effort.
NTSTATUS NTAPI QORPXI_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    ULONG bus = 0, got = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof(bus), &bus, &got))) bus = 0;

    WCHAR name_buffer[QORPXI_NAME_BYTES / sizeof(WCHAR)];
    RtlStringCbPrintfW(name_buffer, sizeof(name_buffer), reinterpret_cast<PCWSTR>(u"\\Device\\qor-pxi-message%d"),
                       int(bus));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, name_buffer);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS st = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                 FALSE, &fdo);
    if (!NT_SUCCESS(st)) {
        QORPXI_PRINT("QORPXI_AddDevice", "IoCreateDevice returns %08x", unsigned(st));
        return st;
    }

    PDEVICE_EXTENSION ext = ext_of(fdo);
    RtlZeroMemory(ext, sizeof(*ext));
    ext->bus = bus;
    ext->pdo = pdo;
    ext->fdo = fdo;
    ext->driver = driver;
    queue_init(&ext->message_reads);
    queue_init(&ext->message_writes);
    queue_init(&ext->event_reads);
    queue_init(&ext->stream_reads);
    queue_init(&ext->stream_writes);
    KeInitializeTimer(&ext->reader_timer);
    KeInitializeDpc(&ext->reader_dpc, reader_dpc, ext);
    KeInitializeTimer(&ext->writer_timer);
    KeInitializeDpc(&ext->writer_dpc, writer_dpc, ext);
    InitializeListHead(&ext->received_messages);
    ExInitializeFastMutex(&ext->received_messages_lock);
    InitializeListHead(&ext->received_events);
    ExInitializeFastMutex(&ext->received_events_lock);
    InitializeListHead(&ext->outgoing_controls);
    KeInitializeSpinLock(&ext->outgoing_controls_lock);
    ExInitializeFastMutex(&ext->stream_lock);
    KeInitializeEvent(&ext->wake, SynchronizationEvent, FALSE);

    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!ext->lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }

    st = register_channel(ext, QORPXI_IF_MESSAGE);
    if (!NT_SUCCESS(st)) {
        QORPXI_PRINT("QORPXI_AddDevice", "IoRegisterDeviceInterface failed (%x)", unsigned(st));
        IoDetachDevice(ext->lower);
        IoDeleteDevice(fdo);
        return st;
    }
    for (int channel = QORPXI_IF_EVENT; channel < QORPXI_IF_COUNT; ++channel) register_channel(ext, channel);

    fdo->Flags |= DO_DIRECT_IO;
    fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    log_event(QORPXI_MSG_DEVICE_ADDED, fdo, nullptr);
    return STATUS_SUCCESS;
}
