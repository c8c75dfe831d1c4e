// The PCI bus driver: the PDO of each function, the identity Windows gives it (hardware and
// compatible IDs, instance ID, machine.inf's class and description for bridges and chipset
// functions), its resources, and the bottom of every device stack for PnP and power requests.
#include <cstdio>
#include <cstdlib>

#include "objects.h"
#include "pnp_internal.h"

namespace qor::kernel::pci {
namespace {

using qor::machine::InstrumentResource;
using qor::machine::Machine;
using qor::machine::PciAddress;
using qor::machine::PciFunctionInfo;

constexpr const char* kSystemClassGuid = "{4d36e97d-e325-11ce-bfc1-08002be10318}";

struct PdoExtension {
    void* context;  // the manager's node
};

std::string hex(unsigned v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", digits, v);
    return b;
}

uint8_t cfg8(const Machine& m, const PciAddress& a, unsigned off) {
    uint8_t v = 0;
    m.pci_config_read(a, off, &v, 1);
    return v;
}
uint16_t cfg16(const Machine& m, const PciAddress& a, unsigned off) {
    uint16_t v = 0;
    m.pci_config_read(a, off, &v, 2);
    return v;
}

// Offset of a capability, 0 when the function lacks it.
unsigned capability(const Machine& m, const PciAddress& a, uint8_t id) {
    if (!(cfg16(m, a, 0x06) & 0x10)) return 0;
    unsigned at = cfg8(m, a, 0x34) & 0xFC;
    for (int hops = 0; at && hops < 48; ++hops) {
        if (cfg8(m, a, at) == id) return at;
        at = cfg8(m, a, at + 1) & 0xFC;
    }
    return 0;
}

// machine.inf's name for the chipset and bridge functions it installs in class System.
std::string system_description(const Machine& m, const PciFunctionInfo& f) {
    const unsigned cls = f.class_code >> 8;
    if (cls == 0x0600) return "PCI standard host CPU bridge";
    if (cls == 0x0601) return "PCI standard ISA bridge";
    if (cls == 0x0C05) return "SM Bus Controller";
    if (cls != 0x0604) return {};
    if (unsigned at = capability(m, f.address, 0x10)) {
        switch ((cfg16(m, f.address, at + 2) >> 4) & 0xF) {
        case 4: return "PCI Express Root Port";
        case 5: return "PCI Express Upstream Switch Port";
        case 6: return "PCI Express Downstream Switch Port";
        default: break;
        }
    }
    return "PCI standard PCI-to-PCI bridge";
}

// What the bus driver calls a function no INF describes, by its base class.
std::string generic_description(uint32_t class_code) {
    switch (class_code >> 16) {
    case 0x02: return "PCI Network Controller";
    case 0x0C: return "PCI Serial Bus Controller";
    case 0x11: return "PCI Data Acquisition and Signal Processing Controller";
    default: return "PCI Device";
    }
}

uint32_t fnv(const std::string& s) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ uint8_t(c >= 'a' && c <= 'z' ? c - 32 : c)) * 16777619u;
    return h;
}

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
    case IRP_MN_QUERY_PNP_DEVICE_STATE: irp->IoStatus.Information = 0; return complete(irp, STATUS_SUCCESS);
    default: return complete(irp, irp->IoStatus.Status);
    }
}

// Contract: every power request succeeds at the bottom; the next one may start.
NTSTATUS NTAPI pdo_power(PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) return complete(irp, STATUS_SUCCESS);
    return complete(irp, irp->IoStatus.Status);
}

// Contract: a PDO without a function driver above it cannot be opened or used.
NTSTATUS NTAPI pdo_refuse(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Information = 0;
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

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
        object.DriverName.MaximumLength = USHORT(name.size() * 2 + 2);
        for (auto& fn : object.MajorFunction) fn = pdo_refuse;
        object.MajorFunction[IRP_MJ_PNP] = pdo_pnp;
        object.MajorFunction[IRP_MJ_POWER] = pdo_power;
    }
};

BusDriver& bus_driver() {
    static BusDriver d;
    return d;
}

void put_descriptor(std::vector<uint8_t>& list, const CM_PARTIAL_RESOURCE_DESCRIPTOR& d) {
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    list.insert(list.end(), p, p + sizeof(d));
}

}  // namespace

pnp::DeviceInfo identify(const Machine& m, const PciFunctionInfo& f, const std::string& parent_id, int depth) {
    pnp::DeviceInfo d;
    const PciAddress& a = f.address;
    const std::string ven = "PCI\\VEN_" + hex(f.vendor, 4) + "&DEV_" + hex(f.device, 4);
    uint16_t sub_vendor = 0, sub_device = 0;
    if (f.header_type == 0) {
        sub_vendor = cfg16(m, a, 0x2C);
        sub_device = cfg16(m, a, 0x2E);
    } else if (unsigned at = capability(m, a, 0x0D)) {
        sub_vendor = cfg16(m, a, at + 4);
        sub_device = cfg16(m, a, at + 6);
    }
    const std::string subsys = "&SUBSYS_" + hex(sub_device, 4) + hex(sub_vendor, 4);
    const std::string rev = "&REV_" + hex(cfg8(m, a, 0x08), 2);
    const std::string cc4 = hex(f.class_code >> 8, 4), cc6 = hex(f.class_code, 6);
    d.hardware_ids = {ven + subsys + rev, ven + subsys, ven + "&CC_" + cc6, ven + "&CC_" + cc4};
    d.compatible_ids = {ven + rev,
                        ven,
                        "PCI\\VEN_" + hex(f.vendor, 4) + "&CC_" + cc6,
                        "PCI\\VEN_" + hex(f.vendor, 4) + "&CC_" + cc4,
                        "PCI\\VEN_" + hex(f.vendor, 4),
                        "PCI\\CC_" + cc6,
                        "PCI\\CC_" + cc4};
    // The instance part: the parent's generation and a hash of its ID, then the slot (devfn).
    d.instance_id = d.hardware_ids[0] + "\\" + std::to_string(depth + 3) + "&" + hex(fnv(parent_id), 8) + "&0&" +
                    hex(unsigned(a.device) << 3 | a.function, 2);
    d.parent_id = parent_id;
    d.enumerator = "PCI";
    d.bus_number = a.bus;
    d.address = uint32_t(a.device) << 16 | a.function;
    d.ui_number = a.device;
    d.location = "PCI bus " + std::to_string(a.bus) + ", device " + std::to_string(a.device) + ", function " +
                 std::to_string(a.function);
    d.description = system_description(m, f);
    if (!d.description.empty()) {
        d.class_name = "System";
        d.class_guid = kSystemClassGuid;
        d.manufacturer = "(Standard system devices)";
    } else {
        d.description = generic_description(f.class_code);
    }
    return d;
}

void resources(const Machine& m, const PciAddress& a, std::vector<uint8_t>& raw, std::vector<uint8_t>& translated) {
    raw.clear();
    translated.clear();
    const qor::machine::InstrumentInfo* in = nullptr;
    const auto all = m.instruments();
    for (auto& i : all)
        if (i.address == a) in = &i;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> r, t;
    if (in) {
        for (InstrumentResource kind : in->resources) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
            switch (kind) {
            case InstrumentResource::bar0:
            case InstrumentResource::bar2:
            case InstrumentResource::bar4: {
                const auto& bar = kind == InstrumentResource::bar0 ? in->bar0
                                  : kind == InstrumentResource::bar2 ? in->bar2
                                                                     : *in->bar4;
                d.Type = CmResourceTypeMemory;
                d.ShareDisposition = CmResourceShareDeviceExclusive;
                d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
                d.u.Memory.Start.QuadPart = LONGLONG(bar.base);
                d.u.Memory.Length = ULONG(bar.size);
                r.push_back(d);
                ULONG space = 0;
                PHYSICAL_ADDRESS cpu{};
                if (HalTranslateBusAddress(PCIBus, a.bus, d.u.Memory.Start, &space, &cpu)) d.u.Memory.Start = cpu;
                t.push_back(d);
                break;
            }
            case InstrumentResource::interrupt:
                d.Type = CmResourceTypeInterrupt;
                d.ShareDisposition = CmResourceShareShared;
                d.Flags = in->latched ? CM_RESOURCE_INTERRUPT_LATCHED : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
                d.u.Interrupt.Level = in->irq;
                d.u.Interrupt.Vector = in->irq;
                d.u.Interrupt.Affinity = KAFFINITY(-1);
                r.push_back(d);
                d.u.Interrupt.Level = pnp::interrupt_irql(in->irq);
                d.u.Interrupt.Vector = pnp::interrupt_vector(in->irq);
                d.u.Interrupt.Affinity = 1;
                t.push_back(d);
                break;
            case InstrumentResource::device_private:
                d.Type = CmResourceTypeDevicePrivate;
                d.u.DevicePrivate.Data[0] = uint32_t(r.size());
                r.push_back(d);
                t.push_back(d);
                break;
            }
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
    std::snprintf(name, sizeof name, "\\Device\\NTPNP_PCI%04u", number);
    std::u16string wide = to_utf16(name);
    UNICODE_STRING us{USHORT(wide.size() * 2), USHORT(wide.size() * 2 + 2), reinterpret_cast<PWSTR>(wide.data())};
    NTSTATUS st = IoCreateDevice(&bus_driver().object, sizeof(PdoExtension), &us, FILE_DEVICE_BUS_EXTENDER,
                                 FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, pdo);
    if (!NT_SUCCESS(st)) return st;
    static_cast<PdoExtension*>((*pdo)->DeviceExtension)->context = context;
    (*pdo)->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

void* pdo_context(PDEVICE_OBJECT device) {
    if (!device || device->Type != kTypeDevice || device->DriverObject != &bus_driver().object) return nullptr;
    return static_cast<PdoExtension*>(device->DeviceExtension)->context;
}

}  // namespace qor::kernel::pci
