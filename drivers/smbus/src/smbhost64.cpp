// smbhost64: a legacy (not Plug and Play) driver that finds the SMBus host of the controller's Intel
// chipset at load, makes \Device\klnsmbusK0 with the link \DosDevices\klnsmbusW0 and serves
// buffered device controls: SMBus transactions, the chassis EEPROM, SMBIOS strings, the PCI Express
// link table and the host's location. Every request completes synchronously in the caller's
// thread. The driver keeps no lock: its one client serialises every device control.
#include "smbhost64.h"

#include "hal_access.h"
#include "qordrv/complete_request.h"
#include "smbus_engine.h"

namespace {

constexpr ULONG kPoolTag = 0x68626D53;  // 'Smbh'
const WCHAR kDevicePrefix[] = {'\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 0};
const WCHAR kLinkPrefix[] = {'\\', 'D', 'o', 's', 'D', 'e', 'v', 'i', 'c', 'e', 's', '\\', 0};
const PCWSTR kDeviceBase = reinterpret_cast<PCWSTR>(SMBHOST_DEVICE_BASE_NAME);
const PCWSTR kLinkBase = reinterpret_cast<PCWSTR>(SMBHOST_LINK_BASE_NAME);
const PCWSTR kParametersKey = reinterpret_cast<PCWSTR>(u"\\Parameters");
const PCWSTR kPollIntervalValue = reinterpret_cast<PCWSTR>(u"PollInterval");

// MSSmBios_RawSMBiosTables.
const GUID kSmbiosTablesGuid = {0x8F680850, 0xA584, 0x11D1, {0xBF, 0x38, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};

// The SMBIOS texts are driver-wide: read at load, or at a later open until one read succeeds.
smbhost::PlatformTexts g_texts;
BOOLEAN g_smbiosRead;

// ---- Internal results to NT status: the one place ----

NTSTATUS status_of(int32_t result) {
    switch (result) {
    case smbhost::kSuccess: return STATUS_SUCCESS;
    case smbhost::kTimeout: return STATUS_IO_TIMEOUT;
    case smbhost::kDeviceError: return STATUS_IO_DEVICE_ERROR;
    case smbhost::kBusError: return STATUS_DEVICE_BUSY;
    case smbhost::kFailed: return STATUS_UNSUCCESSFUL;
    default: return STATUS_INVALID_PARAMETER;  // -2 invalid request, -1 bad block count, anything else
    }
}

SMBHOST_DEVICE_CONTEXT* context_of(PDEVICE_OBJECT device) {
    return static_cast<SMBHOST_DEVICE_CONTEXT*>(device->DeviceExtension);
}

smbhost::Engine engine_of(SMBHOST_DEVICE_CONTEXT* ctx, smbhost::HalHardware& hw) {
    return smbhost::Engine(hw, ctx->ioBase, ctx->gpioBase, ctx->pollInterval);
}

void drive_gpio17(SMBHOST_DEVICE_CONTEXT* ctx, bool on) {
    smbhost::HalHardware hw;
    engine_of(ctx, hw).gpio17(on);
}

// A device or link name: prefix + base name + decimal instance, in the caller's buffer.
struct NameBuffer {
    WCHAR chars[64];
    UNICODE_STRING string;
};

NTSTATUS start_name(NameBuffer* n, PCWSTR prefix, PCWSTR base) {
    n->string.Buffer = n->chars;
    n->string.Length = 0;
    n->string.MaximumLength = sizeof(n->chars);
    NTSTATUS st = RtlAppendUnicodeToString(&n->string, prefix);
    return NT_SUCCESS(st) ? RtlAppendUnicodeToString(&n->string, base) : st;
}

NTSTATUS make_name(NameBuffer* n, PCWSTR prefix, PCWSTR base, ULONG instance) {
    WCHAR digits[12];
    UNICODE_STRING number = {0, sizeof(digits), digits};
    NTSTATUS st = start_name(n, prefix, base);
    if (NT_SUCCESS(st)) st = RtlIntegerToUnicodeString(instance, 10, &number);
    if (NT_SUCCESS(st)) st = RtlAppendUnicodeStringToString(&n->string, &number);
    return st;
}

// ---- Settings ----

// The "PollInterval" DWORD of the service's Parameters key, in microseconds. A missing key or
// value, another type or a number outside 5 to 1000 gives the default.
ULONG read_poll_interval(PUNICODE_STRING registry_path) {
    WCHAR chars[256];
    UNICODE_STRING path = {0, sizeof(chars) - sizeof(WCHAR), chars};
    ULONG configured = 0;
    if (registry_path && registry_path->Length <= path.MaximumLength) {
        RtlCopyUnicodeString(&path, registry_path);
        if (NT_SUCCESS(RtlAppendUnicodeToString(&path, kParametersKey))) {
            chars[path.Length / sizeof(WCHAR)] = 0;
            RTL_QUERY_REGISTRY_TABLE table[2];
            RtlZeroMemory(table, sizeof(table));
            ULONG value = 0;
            table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK | RTL_QUERY_REGISTRY_REQUIRED;
            table[0].Name = const_cast<PWSTR>(kPollIntervalValue);
            table[0].EntryContext = &value;
            table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
            if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, chars, table, nullptr, nullptr)))
                configured = value;
        }
    }
    return smbhost::poll_interval_us(configured);
}

// ---- SMBIOS strings through the WMI block ----

NTSTATUS read_smbios() {
    PVOID block = nullptr;
    GUID guid = kSmbiosTablesGuid;  // some DDKs declare the GUID argument without const
    NTSTATUS st = IoWMIOpenBlock(&guid, WMIGUID_QUERY, &block);
    if (!NT_SUCCESS(st)) return st;
    ULONG size = 0;
    st = IoWMIQueryAllData(block, &size, nullptr);
    if (st == STATUS_BUFFER_TOO_SMALL) {
        auto* node = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
        if (!node) {
            st = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            st = IoWMIQueryAllData(block, &size, node);
            if (NT_SUCCESS(st) && !smbhost::parse_smbios_block(node, size, &g_texts)) st = STATUS_UNSUCCESSFUL;
            ExFreePoolWithTag(node, kPoolTag);
        }
    } else if (NT_SUCCESS(st)) {
        st = STATUS_UNSUCCESSFUL;  // an empty block holds no tables
    }
    ObDereferenceObject(block);
    return st;
}

void retry_smbios() {
    if (!g_smbiosRead) g_smbiosRead = NT_SUCCESS(read_smbios());
}

// ---- Dispatch routines ----

// Create: accepts every open. The first open of a closed device drives GPIO 17 high; later ones
// only count. Completes with STATUS_SUCCESS and no data.
NTSTATUS NTAPI dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
    SMBHOST_DEVICE_CONTEXT* ctx = context_of(device);
    retry_smbios();
    if (ctx->open) {
        ++ctx->openCount;
    } else {
        drive_gpio17(ctx, true);
        ctx->open = 1;
        ctx->openCount = 0;
    }
    return complete_request(irp, STATUS_SUCCESS, 0);
}

// Close: counts the open down; GPIO 17 stays as it is. Completes with STATUS_SUCCESS.
NTSTATUS NTAPI dispatch_close(PDEVICE_OBJECT device, PIRP irp) {
    SMBHOST_DEVICE_CONTEXT* ctx = context_of(device);
    if (ctx->open && ctx->openCount > 0)
        --ctx->openCount;
    else
        ctx->open = 0;
    return complete_request(irp, STATUS_SUCCESS, 0);
}

// Shutdown: drives GPIO 17 low. Completes with STATUS_SUCCESS.
NTSTATUS NTAPI dispatch_shutdown(PDEVICE_OBJECT device, PIRP irp) {
    drive_gpio17(context_of(device), false);
    return complete_request(irp, STATUS_SUCCESS, 0);
}

// The bytes a control needs in both directions; 0 for a code this driver does not know.
ULONG required_length(ULONG code) {
    switch (code) {
    case IOCTL_SMBHOST_GET_IO_BASE:
    case IOCTL_SMBHOST_GET_IO_BASE_ALT: return sizeof(ULONG);
    case IOCTL_SMBHOST_GET_PLATFORM_STRINGS: return SMBHOST_PLATFORM_STRINGS_SIZE;
    case IOCTL_SMBHOST_READ_EEPROM: return SMBHOST_EEPROM_SIZE;
    case IOCTL_SMBHOST_TRANSFER: return SMBHOST_REQUEST_SIZE;
    case IOCTL_SMBHOST_GET_LINKS: return SMBHOST_LINK_TABLE_SIZE;
    case IOCTL_SMBHOST_GET_CONTROLLERS: return SMBHOST_CONTROLLER_TABLE_SIZE;
    default: return 0;
    }
}

void get_controllers(SMBHOST_DEVICE_CONTEXT* ctx, UCHAR* buffer) {
    SMBHOST_CONTROLLER_TABLE table;
    RtlCopyMemory(&table, buffer, sizeof(table));
    if (table.selectorOrCount & SMBHOST_SELECT_LOCATION) {
        table.entries[0].bus = ctx->hostLocation[0];
        table.entries[0].device = ctx->hostLocation[1];
        table.entries[0].function = ctx->hostLocation[2];
        table.selectorOrCount = ctx->names->found ? 1 : 0;
    } else {
        smbhost::HalPciConfig pci;
        table.selectorOrCount = smbhost::list_hosts(pci, (table.selectorOrCount & 0xFF) != 0, table.entries);
        if (table.selectorOrCount) ctx->eepromCached = 0;  // the image may belong to another host now
    }
    RtlCopyMemory(buffer, &table, sizeof(table));
}

// Device control: the seven SMBHOST controls, input and output in one system buffer. Each needs
// its full size in both directions or fails with STATUS_INVALID_PARAMETER and no data; an unknown
// code fails the same way. Completed here with the mapped status; nothing is left pending.
NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
    SMBHOST_DEVICE_CONTEXT* ctx = context_of(device);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    const ULONG need = required_length(code);
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (need == 0 || !buffer || sl->Parameters.DeviceIoControl.InputBufferLength < need ||
        sl->Parameters.DeviceIoControl.OutputBufferLength < need)
        return complete_request(irp, STATUS_INVALID_PARAMETER, 0);

    smbhost::HalHardware hw;
    smbhost::Engine engine = engine_of(ctx, hw);
    int32_t result = smbhost::kSuccess;
    switch (code) {
    case IOCTL_SMBHOST_GET_IO_BASE:
    case IOCTL_SMBHOST_GET_IO_BASE_ALT: {
        // The base has its two low bits clear, so bit 0 can carry the chipset kind.
        ULONG value = ctx->ioBase | (ctx->chipsetKind == smbhost::kChipset3900 ? SMBHOST_IO_BASE_KIND_BIT : 0);
        RtlCopyMemory(buffer, &value, sizeof(value));
        break;
    }
    case IOCTL_SMBHOST_GET_PLATFORM_STRINGS: {
        SMBHOST_PLATFORM_STRINGS strings;
        RtlCopyMemory(&strings, buffer, sizeof(strings));  // the 8 bytes at 16 go back as they came
        smbhost::fill_strings_reply(g_texts, &strings);
        RtlCopyMemory(buffer, &strings, sizeof(strings));
        break;
    }
    case IOCTL_SMBHOST_READ_EEPROM: {
        UCHAR image[SMBHOST_EEPROM_SIZE];
        result = engine.read_eeprom(&ctx->eepromCached, ctx->eeprom, image);
        if (result == smbhost::kSuccess) RtlCopyMemory(buffer, image, sizeof(image));
        break;
    }
    case IOCTL_SMBHOST_TRANSFER: {
        SMBHOST_REQUEST request;
        RtlCopyMemory(&request, buffer, sizeof(request));
        result = engine.request(request);
        if (result == smbhost::kSuccess) RtlCopyMemory(buffer, &request, sizeof(request));
        break;
    }
    case IOCTL_SMBHOST_GET_LINKS: {
        smbhost::HalPciConfig pci;
        if (!smbhost::build_link_table(pci, ctx->links, &ctx->linkCount)) {
            result = smbhost::kInvalidRequest;
            break;
        }
        SMBHOST_LINK_TABLE table;
        RtlCopyMemory(&table, buffer, sizeof(table));  // entries past the count go back as they came
        smbhost::fill_link_reply(ctx->links, ctx->linkCount, &table);
        RtlCopyMemory(buffer, &table, sizeof(table));
        break;
    }
    case IOCTL_SMBHOST_GET_CONTROLLERS: get_controllers(ctx, buffer); break;
    }
    NTSTATUS st = status_of(result);
    return complete_request(irp, st, NT_SUCCESS(st) ? need : 0);
}

void free_names(SMBHOST_NAMES* names) {
    if (!names) return;
    if (names->registryPath.Buffer) ExFreePoolWithTag(names->registryPath.Buffer, kPoolTag);
    if (names->linkName.Buffer) ExFreePoolWithTag(names->linkName.Buffer, kPoolTag);
    ExFreePoolWithTag(names, kPoolTag);
}

// A copy of `source` with room for its terminator, from non-paged pool.
NTSTATUS copy_string(UNICODE_STRING* dest, PCUNICODE_STRING source) {
    USHORT room = USHORT(source->Length + sizeof(WCHAR));
    dest->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, room, kPoolTag));
    if (!dest->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
    dest->Length = 0;
    dest->MaximumLength = room;
    RtlCopyUnicodeString(dest, source);
    dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

SMBHOST_NAMES* build_names(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    auto* names = static_cast<SMBHOST_NAMES*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SMBHOST_NAMES), kPoolTag));
    if (!names) return nullptr;
    RtlZeroMemory(names, sizeof(*names));
    names->driver = driver;
    UNICODE_STRING empty = {0, 0, nullptr};
    NameBuffer link;
    NTSTATUS st = copy_string(&names->registryPath, registry_path ? registry_path : &empty);
    if (NT_SUCCESS(st)) st = start_name(&link, kLinkPrefix, kLinkBase);
    if (NT_SUCCESS(st)) st = copy_string(&names->linkName, &link.string);
    if (!NT_SUCCESS(st)) {
        free_names(names);
        return nullptr;
    }
    return names;
}

// Unload: for each device, GPIO 17 low, the resource claim given back, link and device deleted;
// then the name record freed.
VOID NTAPI driver_unload(PDRIVER_OBJECT driver) {
    SMBHOST_NAMES* names = nullptr;
    PDEVICE_OBJECT device = driver->DeviceObject;
    while (device) {
        PDEVICE_OBJECT next = device->NextDevice;
        SMBHOST_DEVICE_CONTEXT* ctx = context_of(device);
        names = ctx->names;
        drive_gpio17(ctx, false);
        CM_RESOURCE_LIST none;
        RtlZeroMemory(&none, sizeof(none));
        BOOLEAN conflict = FALSE;
        IoReportResourceForDetection(driver, &none, sizeof(none), device, &none, sizeof(none), &conflict);
        NameBuffer link;
        if (NT_SUCCESS(make_name(&link, kLinkPrefix, kLinkBase, ctx->instance))) IoDeleteSymbolicLink(&link.string);
        IoUnregisterShutdownNotification(device);
        IoDeleteDevice(device);
        device = next;
    }
    free_names(names);
}

// The device with its link, its context filled from the search; the load status when it fails.
NTSTATUS create_device(SMBHOST_SEARCH_STATE* search, SMBHOST_DEVICE_CONTEXT** out) {
    NameBuffer name;
    NTSTATUS st = make_name(&name, kDevicePrefix, kDeviceBase, search->instance);
    PDEVICE_OBJECT device = nullptr;
    if (NT_SUCCESS(st))
        st = IoCreateDevice(search->driver, sizeof(SMBHOST_DEVICE_CONTEXT), &name.string, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &device);
    if (!NT_SUCCESS(st)) return search->loadStatus;
    device->Flags |= DO_BUFFERED_IO;
    NameBuffer link;
    if (NT_SUCCESS(make_name(&link, kLinkPrefix, kLinkBase, search->instance)))
        IoCreateSymbolicLink(&link.string, &name.string);  // unchecked: the device works without it

    SMBHOST_DEVICE_CONTEXT* ctx = context_of(device);
    RtlZeroMemory(ctx, sizeof(*ctx));
    const smbhost::HostLocation& h = search->host;
    ctx->device = device;
    ctx->names = search->names;
    ctx->markerSlot = h.marker_slot;
    ctx->ioBase = h.io_base;
    ctx->gpioBase = h.gpio_base;
    ctx->markerBus = h.marker_bus;
    ctx->instance = search->instance;
    ctx->chipsetKind = h.chipset_kind;
    ctx->hostLocation[0] = h.host_bus;
    ctx->hostLocation[1] = h.host_device;
    ctx->hostLocation[2] = h.host_function;
    ctx->pollInterval = read_poll_interval(search->registryPath);
    DbgPrint("smbhost64: status polled every %u us\n", ctx->pollInterval);
    *out = ctx;
    return STATUS_SUCCESS;
}

void delete_device(SMBHOST_DEVICE_CONTEXT* ctx) {
    NameBuffer link;
    if (NT_SUCCESS(make_name(&link, kLinkPrefix, kLinkBase, ctx->instance))) IoDeleteSymbolicLink(&link.string);
    IoDeleteDevice(ctx->device);
}

// The steps of DriverEntry after the search state exists; on failure everything it made is undone.
NTSTATUS load(SMBHOST_SEARCH_STATE* search) {
    search->names = build_names(search->driver, search->registryPath);
    if (!search->names) return STATUS_DEVICE_CONFIGURATION_ERROR;

    smbhost::HalPciConfig pci;
    if (!smbhost::find_host(pci, &search->host)) {
        free_names(search->names);
        return search->loadStatus;
    }
    SMBHOST_DEVICE_CONTEXT* ctx = nullptr;
    NTSTATUS st = create_device(search, &ctx);
    if (!NT_SUCCESS(st)) {
        free_names(search->names);
        return st;
    }
    // The registers as the processor reaches them: I/O space of the ISA bus behind the marker.
    ULONG space = 1;
    PHYSICAL_ADDRESS bus_address, translated;
    bus_address.QuadPart = LONGLONG(search->host.io_base & ~3u);
    if (!HalTranslateBusAddress(Isa, search->host.marker_bus, bus_address, &space, &translated)) {
        delete_device(ctx);
        free_names(search->names);
        return STATUS_NO_SUCH_DEVICE;
    }
    ctx->ioBase = ULONG(translated.QuadPart);

    drive_gpio17(ctx, true);
    (void)smbhost::build_link_table(pci, ctx->links, &ctx->linkCount);  // no switch is no reason to fail
    search->names->found = TRUE;
    return STATUS_SUCCESS;
}

}  // namespace

// Load: find the host behind the chipset marker, make the device, drive GPIO 17 high and read the
// link table. Without the hardware the load fails with STATUS_NO_SUCH_DEVICE and leaves nothing.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    auto* search =
        static_cast<SMBHOST_SEARCH_STATE*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SMBHOST_SEARCH_STATE), kPoolTag));
    if (!search) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(search, sizeof(*search));
    search->driver = driver;
    search->registryPath = registry_path;
    search->loadStatus = STATUS_NO_SUCH_DEVICE;

    RtlZeroMemory(&g_texts, sizeof(g_texts));
    g_smbiosRead = NT_SUCCESS(read_smbios());

    NTSTATUS st = load(search);
    ExFreePoolWithTag(search, kPoolTag);
    if (!NT_SUCCESS(st)) return st;

    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = dispatch_shutdown;
    driver->DriverUnload = driver_unload;
    IoRegisterShutdownNotification(driver->DeviceObject);
    return STATUS_SUCCESS;
}
