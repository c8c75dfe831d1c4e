// The PCI bus driver: the PDO of each function, its resources, and the bottom of every device
// stack for PnP and power requests. The identity of each function is the hardware's.
#include <cstdio>
#include <cstdlib>

#include "objects.h"
#include "pnp_internal.h"

namespace qor::kernel::pci {
namespace {

using Kind = qor::kernel::FunctionResource::Kind;

// Supplies the lowest device of each PCI stack and the resource lists its drivers start with.
// create_pdo makes a device owned by a built-in driver object and stores the manager's context in
// its extension, which pdo_context reads back. Requests that travel down a stack end in the three
// dispatch routines here, which complete them at once. resources turns a function's hardware
// resources into a raw and a translated list, two byte blocks laid out as CM_RESOURCE_LIST.
struct PdoExtension {
    void* context;  // the manager's node
};

// The status is returned from the parameter because the IRP may be gone once IoCompleteRequest has
// run.
NTSTATUS NTAPI complete(PIRP irp, NTSTATUS st) {
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// Contract: the bottom of the stack. State changes (start, stop, removals and their queries and
// cancels) succeed; other requests complete with the status they carry (STATUS_NOT_SUPPORTED as
// sent), which tells the PnP manager nobody answered them.
NTSTATUS NTAPI pdo_pnp(PDEVICE_OBJECT, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: return complete(irp, STATUS_SUCCESS);
    // Information carries the device state flags; zero reports none of them set.
    case IRP_MN_QUERY_PNP_DEVICE_STATE: irp->IoStatus.Information = 0; return complete(irp, STATUS_SUCCESS);
    // Writes back the status the IRP came with, so an answer set by a driver higher up also
    // survives.
    default: return complete(irp, irp->IoStatus.Status);
    }
}

// Contract: every power request succeeds at the bottom; the next one may start.
NTSTATUS NTAPI pdo_power(PDEVICE_OBJECT, PIRP irp) {
    // Called before the completion, after which the IRP must not be touched.
    PoStartNextPowerIrp(irp);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) return complete(irp, STATUS_SUCCESS);
    return complete(irp, irp->IoStatus.Status);
}

// Contract: a PDO without a function driver above it cannot be opened or used.
NTSTATUS NTAPI pdo_refuse(PDEVICE_OBJECT, PIRP irp) {
    // No bytes were transferred, so a count left in the IRP must not reach the caller.
    irp->IoStatus.Information = 0;
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// The object points at the extension and name beside it, so an instance must not be copied or
// moved.
struct BusDriver {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name = u"\\Driver\\pci";
    BusDriver() {
        object.Type = kTypeDriver;
        object.Size = CSHORT(sizeof(DRIVER_OBJECT));
        object.DriverExtension = &extension;
        extension.DriverObject = &object;
        object.DriverName.Buffer = reinterpret_cast<PWSTR>(name.data());
        object.DriverName.Length = USHORT(name.size() * 2);
        // Byte counts: the maximum includes the terminator that the string keeps behind its
        // characters.
        object.DriverName.MaximumLength = USHORT(name.size() * 2 + 2);
        // Fills the whole table first; the PnP and power entries then replace two of them, so the
        // order matters.
        for (auto& fn : object.MajorFunction) fn = pdo_refuse;
        object.MajorFunction[IRP_MJ_PNP] = pdo_pnp;
        object.MajorFunction[IRP_MJ_POWER] = pdo_power;
    }
};

BusDriver& bus_driver() {
    // Built once on first use, which the language makes thread-safe, and at a fixed address:
    // pdo_context recognises PDOs by it.
    static BusDriver d;
    return d;
}

// Appends the descriptor's bytes as they lie in memory, the form in which drivers read the list.
void put_descriptor(std::vector<uint8_t>& list, const CM_PARTIAL_RESOURCE_DESCRIPTOR& d) {
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    list.insert(list.end(), p, p + sizeof(d));
}

}  // namespace

// Each resource adds one descriptor to both lists, so the same index describes the same resource
// in raw (the bus's view) and translated (the processor's view).
void resources(const Hardware& hw, const PciAddress& a, std::vector<uint8_t>& raw, std::vector<uint8_t>& translated) {
    raw.clear();
    translated.clear();
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> r, t;
    for (const FunctionResource& in : hw.function_resources(a)) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        switch (in.kind) {
        case Kind::memory: {
            d.Type = CmResourceTypeMemory;
            d.ShareDisposition = CmResourceShareDeviceExclusive;
            d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
            d.u.Memory.Start.QuadPart = LONGLONG(in.base);
            d.u.Memory.Length = ULONG(in.size);
            r.push_back(d);
            ULONG space = 0;
            PHYSICAL_ADDRESS cpu{};
            // If the translation fails, d still holds the bus address, and the translated list
            // gets that.
            if (HalTranslateBusAddress(PCIBus, a.bus, d.u.Memory.Start, &space, &cpu)) d.u.Memory.Start = cpu;
            t.push_back(d);
            break;
        }
        case Kind::interrupt:
            d.Type = CmResourceTypeInterrupt;
            d.ShareDisposition = CmResourceShareShared;
            d.Flags = in.latched ? CM_RESOURCE_INTERRUPT_LATCHED : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
            // The raw entry carries the interrupt line as both level and vector, with every
            // processor allowed.
            d.u.Interrupt.Level = in.irq;
            d.u.Interrupt.Vector = in.irq;
            d.u.Interrupt.Affinity = KAFFINITY(-1);
            r.push_back(d);
            // The translated entry holds the IRQL and vector a driver passes on to connect its
            // interrupt; affinity 1 is the first processor alone.
            d.u.Interrupt.Level = pnp::interrupt_irql(in.irq);
            d.u.Interrupt.Vector = pnp::interrupt_vector(in.irq);
            d.u.Interrupt.Affinity = 1;
            t.push_back(d);
            break;
        case Kind::device_private:
            d.Type = CmResourceTypeDevicePrivate;
            // Read before the push, so it is the descriptor's own index: after two other resources
            // it is 2.
            d.u.DevicePrivate.Data[0] = uint32_t(r.size());
            r.push_back(d);
            t.push_back(d);
            break;
        }
    }
    const std::pair<std::vector<uint8_t>*, std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>*> lists[] = {{&raw, &r},
                                                                                                    {&translated, &t}};
    for (const auto& pair : lists) {
        std::vector<uint8_t>& out = *pair.first;
        CM_RESOURCE_LIST head{};
        head.Count = 1;
        head.List[0].InterfaceType = PCIBus;
        head.List[0].BusNumber = a.bus;
        head.List[0].PartialResourceList.Version = 1;
        head.List[0].PartialResourceList.Revision = 1;
        head.List[0].PartialResourceList.Count = ULONG(pair.second->size());
        // The structure already declares one descriptor, so copying all of it would put a blank
        // one in front; only the part before the array is copied.
        const size_t fixed = offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
        const auto* p = reinterpret_cast<const uint8_t*>(&head);
        out.assign(p, p + fixed);
        for (auto& d : *pair.second) put_descriptor(out, d);
        // A list is never shorter than the structure that declares one descriptor.
        if (out.size() < sizeof(CM_RESOURCE_LIST)) out.resize(sizeof(CM_RESOURCE_LIST), 0);
    }
}

NTSTATUS create_pdo(void* context, unsigned number, PDEVICE_OBJECT* pdo) {
    char name[40];
    // enumerate in pnp.cpp formats the same name again for the node, and interface links point at
    // it, so both formats must stay equal. Number 7 gives "NTPNP_PCI0007".
    std::snprintf(name, sizeof name, "\\Device\\NTPNP_PCI%04u", number);
    std::u16string wide = to_utf16(name);
    UNICODE_STRING us{USHORT(wide.size() * 2), USHORT(wide.size() * 2 + 2), reinterpret_cast<PWSTR>(wide.data())};
    NTSTATUS st = IoCreateDevice(&bus_driver().object, sizeof(PdoExtension), &us, FILE_DEVICE_BUS_EXTENDER,
                                 FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, pdo);
    if (!NT_SUCCESS(st)) return st;
    // Stored before the initializing flag is cleared, so the PDO has its context by the time it
    // can be opened.
    static_cast<PdoExtension*>((*pdo)->DeviceExtension)->context = context;
    (*pdo)->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

void* pdo_context(PDEVICE_OBJECT device) {
    // The driver is compared before the extension is read, since another driver's extension has a
    // different layout. A device attached above a PDO therefore gives null.
    if (!device || device->Type != kTypeDevice || device->DriverObject != &bus_driver().object) return nullptr;
    return static_cast<PdoExtension*>(device->DeviceExtension)->context;
}

}  // namespace qor::kernel::pci
