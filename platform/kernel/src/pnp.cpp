// The Plug and Play manager: device nodes over the PCI bus driver's PDOs, binding by the registry,
// AddDevice and the start with resources, removal, system power, device properties, device
// interfaces and driver-object extensions.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "objects.h"
#include "qorbase/text.h"
#include "pnp_internal.h"
#include "qorkrnl/hardware.h"

namespace qor::kernel {
namespace {

using pnp::DeviceState;

// Turns the PCI functions the hardware reports into nodes with PDOs, binds a driver to each and
// carries its stack through start, power changes and removal. enumerate lists the new nodes first
// and then runs AddDevice and the start request; removal goes through subtree and remove_node,
// children before parents. Driver-facing calls find their node through the device stack or the
// PDO's extension. Operations hold g_ops throughout, release g_data before driver code runs, and
// take g_data before the namespace lock where both are needed.
struct Node {
    pnp::DeviceInfo info;
    // False for the root complex, whose pci field names no function and must not be compared.
    bool is_pci = false;
    PciAddress pci;
    PDEVICE_OBJECT pdo = nullptr;          // null for the root complex
    bool has_driver = false;               // AddDevice succeeded: a stack stands on the PDO
    std::vector<uint8_t> raw, translated;  // the resources of its start, kept while it runs
};

// One registration by a driver, kept whether or not it is enabled. Entries of one class on one
// device differ in reference but share base, and so share one symbolic link.
struct Interface {
    GUID guid{};
    std::string instance_id;
    std::string base;  // "\??\PCI#...#{guid}": the link to the PDO
    std::string reference;
    bool enabled = false;
    // The full name handed to the driver at registration, by which IoSetDeviceInterfaceState finds
    // the entry again.
    std::string name() const { return reference.empty() ? base : base + "\\" + reference; }
};

// g_ops: one Plug and Play operation at a time (they run driver code, so no data lock is held
// across them). g_data: the tables below; held briefly, never while a driver runs.
std::mutex g_ops;
// Not recursive, and taken by the property, interface and extension calls below: holding it while
// a driver runs would deadlock when the driver calls one of them.
std::mutex g_data;
// Held by pointer so that a node keeps its address when the vector grows; the PDO's extension
// stores that address.
std::vector<std::unique_ptr<Node>> g_nodes;  // parents before children
std::vector<Interface> g_interfaces;
// Keyed by driver and client id; the blocks come from calloc and belong to this table until
// free_driver_extensions.
std::map<std::pair<PDRIVER_OBJECT, PVOID>, void*> g_extensions;
// Guarded by g_ops, not g_data: it is read and replaced only within an operation.
pnp::Resolver g_resolver;
// Counts up without reuse, so a removed device's PDO name is not given to a newer one.
unsigned g_next_pdo = 1;

std::string guid_text(const GUID& g) {
    char b[40];
    // The text is 38 characters with its braces, which fits the buffer with the terminator.
    std::snprintf(b, sizeof b, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(g.Data1), g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return b;
}

// The node whose stack holds device (its PDO or any device attached above it). g_data held.
Node* node_of(PDEVICE_OBJECT device) {
    if (!device) return nullptr;
    // Nested inside g_data. Any code that needs both locks must take them in this order.
    std::lock_guard ns(namespace_lock());
    // The root complex has no PDO, so its inner loop ends at once and it cannot be the answer.
    for (auto& n : g_nodes)
        for (PDEVICE_OBJECT d = n->pdo; d; d = d->AttachedDevice)
            if (d == device) return n.get();
    return nullptr;
}

// Takes the namespace lock itself, unlike top_of_stack, so the caller must not hold it. pdo must
// not be null.
PDEVICE_OBJECT top_of(PDEVICE_OBJECT pdo) {
    std::lock_guard ns(namespace_lock());
    while (pdo->AttachedDevice) pdo = pdo->AttachedDevice;
    return pdo;
}

// Sends one PnP or power request down a stack and waits for it; returns its final status.
// Requests start as STATUS_NOT_SUPPORTED: a status nobody set means nobody handled it.
template <class Fill>
NTSTATUS send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, Fill fill) {
    // Requests enter at the top of the stack so that each driver sees them before the PDO. The
    // lambda can capture by reference because the call waits for completion.
    return run_internal_irp(top_of(pdo), [&](PIRP irp, PIO_STACK_LOCATION loc) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        loc->MajorFunction = major;
        loc->MinorFunction = minor;
        // Runs last, once the function codes are set, and adds the parameters of the request.
        fill(loc);
    });
}

// For the requests that carry no parameters.
NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor) {
    return send(pdo, IRP_MJ_PNP, minor, [](PIO_STACK_LOCATION) {});
}

void log_status(const Node& n, const char* what, NTSTATUS st) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%08x", unsigned(st));
    debug_line("PnP: " + n.info.instance_id + ": " + what + " " + b);
}

// Binds a new node: the registry names its driver, which gets AddDevice and then the start.
// A failed start leaves it added, as Windows does.
void bind_and_start(Node& n) {
    // The caller holds g_ops, which keeps the resolver in place. Without a resolver the binding
    // stays empty, and the node is listed without a driver.
    pnp::Binding b;
    if (g_resolver) b = g_resolver(n.info.instance_id);
    {
        std::lock_guard lock(g_data);
        // Registry values replace what the hardware reported only where they are present, so an
        // unbound device keeps its own description.
        if (!b.class_name.empty()) n.info.class_name = b.class_name;
        if (!b.class_guid.empty()) n.info.class_guid = b.class_guid;
        if (!b.description.empty()) n.info.description = b.description;
        if (!b.manufacturer.empty()) n.info.manufacturer = b.manufacturer;
    }
    if (b.service.empty() || !n.pdo) return;
    PDRIVER_OBJECT driver = driver_object_of(b.service);
    // A driver without AddDevice cannot join a stack; the node stays in the table with has_driver
    // false.
    if (!driver || !driver->DriverExtension || !driver->DriverExtension->AddDevice) {
        debug_line("PnP: " + n.info.instance_id + ": driver " + b.service + " is not loaded or has no AddDevice");
        return;
    }
    // Called without g_data because a driver commonly asks for device properties or registers an
    // interface from here, and those calls take that lock.
    NTSTATUS st = driver->DriverExtension->AddDevice(driver, n.pdo);
    if (!NT_SUCCESS(st)) {
        log_status(n, "AddDevice failed", st);
        return;
    }
    {
        std::lock_guard lock(g_data);
        // Set before the start is sent, so that a device whose start fails still gets its removal
        // request later.
        n.has_driver = true;
        n.info.service = b.service;
        n.info.state = DeviceState::added;
    }
    // Written into the node and not into locals, because the start request points at these
    // buffers.
    if (auto* hw = hardware()) pci::resources(*hw, n.pci, n.raw, n.translated);
    st = send(n.pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION loc) {
        loc->Parameters.StartDevice.AllocatedResources = reinterpret_cast<PCM_RESOURCE_LIST>(n.raw.data());
        loc->Parameters.StartDevice.AllocatedResourcesTranslated =
            reinterpret_cast<PCM_RESOURCE_LIST>(n.translated.data());
    });
    {
        std::lock_guard lock(g_data);
        n.info.start_status = st;
        // A failed start leaves the state at added, which makes remove_node skip the surprise
        // removal for it.
        if (NT_SUCCESS(st)) n.info.state = DeviceState::started;
    }
    log_status(n, NT_SUCCESS(st) ? "started" : "start failed", st);
    // Gives the driver the query that follows a successful start; the answer is not used.
    if (NT_SUCCESS(st)) send_pnp(n.pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
}

// Tears a node down. surprise: the hardware is gone already. g_ops held.
void remove_node(Node& n, bool surprise) {
    // Without a driver there is no stack to notify, and only the interfaces, the PDO and the node
    // are cleaned up.
    if (n.has_driver) {
        if (surprise) {
            // A device that was added but not started gets no surprise removal and goes straight
            // to the remove request.
            if (n.info.state == DeviceState::started) send_pnp(n.pdo, IRP_MN_SURPRISE_REMOVAL);
        } else {
            // A refusal is only logged, since this path serves the shutdown, which goes on
            // regardless.
            NTSTATUS q = send_pnp(n.pdo, IRP_MN_QUERY_REMOVE_DEVICE);
            if (!NT_SUCCESS(q)) log_status(n, "query remove refused (removed anyway)", q);
        }
        // Files must be closed while the drivers can still take cleanup and close: the remove
        // request is where they detach and delete their devices.
        close_files_of_stack(n.pdo);
        send_pnp(n.pdo, IRP_MN_REMOVE_DEVICE);
    }
    std::vector<std::string> stale;
    {
        // The entries go under the lock while their link names are collected; the links themselves
        // are deleted once it is released.
        std::lock_guard lock(g_data);
        for (auto it = g_interfaces.begin(); it != g_interfaces.end();) {
            if (it->instance_id != n.info.instance_id) {
                ++it;
                continue;
            }
            // Two enabled interfaces with one base put the same link here twice. The second
            // deletion finds nothing, and its status is ignored.
            if (it->enabled) stale.push_back(it->base);
            it = g_interfaces.erase(it);
        }
    }
    // A driver that left an interface enabled loses its link here.
    for (auto& base : stale) {
        // us points into w, so the string has to live until the call returns.
        std::u16string w = to_utf16(base);
        UNICODE_STRING us{USHORT(w.size() * 2), USHORT(w.size() * 2 + 2), reinterpret_cast<PWSTR>(w.data())};
        IoDeleteSymbolicLink(&us);
    }
    if (n.pdo) {
        if (n.pdo->AttachedDevice)
            debug_line("PnP: " + n.info.instance_id + ": a device is still attached to the PDO at removal");
        // Frees the PDO at once, or at the last close if a file is still open on it.
        IoDeleteDevice(n.pdo);
    }
    std::lock_guard lock(g_data);
    // Destroys the node n refers to, so this comes last and the caller must not use its pointer
    // afterwards.
    g_nodes.erase(std::remove_if(g_nodes.begin(), g_nodes.end(), [&](auto& p) { return p.get() == &n; }),
                  g_nodes.end());
}

// The node and every node below it, deepest first. g_data held.
std::vector<Node*> subtree(const std::string& id) {
    // Works breadth first: ids grows while it is walked, so the loop uses an index, which growth
    // does not invalidate. For a root with child A and grandchild B it becomes root, A, B.
    std::vector<Node*> out;
    std::vector<std::string> ids{id};
    for (size_t i = 0; i < ids.size(); ++i)
        for (auto& n : g_nodes)
            if (n->info.parent_id == ids[i]) ids.push_back(n->info.instance_id);
    // Walking backwards gives B, A, root, so a device is removed before the bridge above it. An id
    // with no node adds nothing.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        for (auto& n : g_nodes)
            if (n->info.instance_id == *it) out.push_back(n.get());
    return out;
}

// Shared exit of the property queries. The needed size is stored before the length check, so a
// caller with too small a buffer learns what to allocate: a 4-byte number with length 2 sets 4 and
// returns STATUS_BUFFER_TOO_SMALL.
NTSTATUS copy_out(const void* data, size_t size, ULONG length, PVOID buffer, PULONG result) {
    if (size > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;
    *result = ULONG(size);
    if (length < size) return STATUS_BUFFER_TOO_SMALL;
    if (!buffer) return STATUS_INVALID_PARAMETER;
    std::memcpy(buffer, data, size);
    return STATUS_SUCCESS;
}

// Builds a multi-string: "A" and "BC" become A, null, BC, null, null. An empty list gives one
// null.
std::u16string wide_multi(const std::vector<std::string>& list) {
    std::u16string out;
    for (auto& s : list) out += to_utf16(s) + u'\0';
    return out + u'\0';
}

}  // namespace

void free_driver_extensions(PDRIVER_OBJECT driver) {
    std::lock_guard lock(g_data);
    for (auto it = g_extensions.begin(); it != g_extensions.end();) {
        if (it->first.first == driver) {
            // Pairs with the calloc in IoAllocateDriverObjectExtension. Pointers the driver kept
            // are dead from here on, so none of its code may still run.
            std::free(it->second);
            it = g_extensions.erase(it);
        } else {
            ++it;
        }
    }
}

void pnp_remove_all() { pnp::remove_all(); }

bool pnp_stacks_use(PDRIVER_OBJECT driver) {
    std::lock_guard lock(g_data);
    std::lock_guard ns(namespace_lock());
    for (auto& n : g_nodes)
        for (PDEVICE_OBJECT d = n->pdo; d; d = d->AttachedDevice)
            if (d->DriverObject == driver && d != n->pdo) return true;
    return false;
}

namespace pnp {

// Waits for a running operation to finish. Nodes that already exist are not bound again.
void set_resolver(Resolver resolver) {
    std::lock_guard ops(g_ops);
    g_resolver = std::move(resolver);
}

// Can be called repeatedly: functions that already have a node are skipped, so a later call picks
// up just the new ones.
void enumerate() {
    try {
        std::lock_guard ops(g_ops);
        auto* hw = hardware();
        if (!hw) return;
        std::vector<Node*> fresh;
        {
            std::lock_guard lock(g_data);
            // True on the first call and again after remove_all. The root has no PDO and does not
            // enter fresh, so no driver is sought for it.
            if (g_nodes.empty()) {
                auto root = std::make_unique<Node>();
                root->info.instance_id = kRootComplexId;
                root->info.parent_id = kPnpRootId;
                root->info.enumerator = "ACPI";
                root->info.description = "PCI Express Root Complex";
                root->info.class_name = "System";
                root->info.class_guid = kPnpSystemClassGuid;
                root->info.manufacturer = "(Standard system devices)";
                root->info.state = DeviceState::started;
                g_nodes.push_back(std::move(root));
            }
        }
        for (auto& id : hw->pnp_functions()) {
            {
                std::lock_guard lock(g_data);
                bool known = false;
                // A function is recognised by its PCI address, not by its instance id. The lock is
                // dropped again before the PDO is made.
                for (auto& n : g_nodes)
                    if (n->is_pci && n->pci == id.pci) known = true;
                if (known) continue;
            }
            auto node = std::make_unique<Node>();
            pnp::DeviceInfo& d = node->info;
            d.instance_id = id.instance_id;
            d.parent_id = id.parent_id;
            d.enumerator = id.enumerator;
            d.description = id.description;
            d.class_name = id.class_name;
            d.class_guid = id.class_guid;
            d.manufacturer = id.manufacturer;
            d.location = id.location;
            d.hardware_ids = id.hardware_ids;
            d.compatible_ids = id.compatible_ids;
            d.bus_number = id.bus_number;
            d.address = id.address;
            d.ui_number = id.ui_number;
            node->is_pci = true;
            node->pci = id.pci;
            unsigned number;
            {
                std::lock_guard lock(g_data);
                // The number is used up even if the PDO cannot be created, so the names may have
                // gaps.
                number = g_next_pdo++;
            }
            // The node's address goes into the PDO before the node is in the table; moving the
            // unique_ptr later does not change it.
            if (!NT_SUCCESS(pci::create_pdo(node.get(), number, &node->pdo))) {
                debug_line("PnP: no PDO for " + node->info.instance_id);
                continue;
            }
            char pdo_name[40];
            // Must give the same text as create_pdo, because IoSetDeviceInterfaceState uses it as
            // the target of interface links.
            std::snprintf(pdo_name, sizeof pdo_name, "\\Device\\NTPNP_PCI%04u", number);
            node->info.pdo_name = pdo_name;
            std::lock_guard lock(g_data);
            fresh.push_back(node.get());
            g_nodes.push_back(std::move(node));
        }
        // Binding waits until every new node is listed, so the first driver to run already finds
        // the others in the table.
        for (Node* n : fresh) bind_and_start(*n);
    } catch (...) {
        debug_line("*** PnP: enumeration failed: out of memory");
    }
}

int32_t remove_device(uint8_t bus, uint8_t device, uint8_t function) {
    try {
        std::lock_guard ops(g_ops);
        const PciAddress a{bus, device, function};
        // Filled with the function and all that hangs below it, so removing a bridge also removes
        // the devices behind it.
        std::vector<Node*> gone;
        {
            std::lock_guard lock(g_data);
            for (auto& n : g_nodes)
                if (n->is_pci && n->pci == a) gone = subtree(n->info.instance_id);
        }
        if (gone.empty()) return STATUS_NO_SUCH_DEVICE;
        // The hardware goes first, so that drivers handling the surprise removal already find the
        // device absent.
        if (auto* hw = hardware()) hw->remove_pci_function(a);
        // The pointers stay valid through the loop: g_ops keeps other removals out, and each call
        // destroys its own node only.
        for (Node* n : gone) remove_node(*n, true);
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

void remove_all() {
    try {
        std::lock_guard ops(g_ops);
        std::vector<Node*> all;
        {
            std::lock_guard lock(g_data);
            if (g_nodes.empty()) return;
            // The root complex is the first node entered, so its subtree covers the devices linked
            // to it through their parents.
            all = subtree(g_nodes.front()->info.instance_id);
        }
        // Passing false selects the orderly removal, in which a driver is queried before it gets
        // the remove request.
        for (Node* n : all) remove_node(*n, false);
    } catch (...) {
        debug_line("*** PnP: removal at shutdown failed: out of memory");
    }
}

int32_t set_system_power(int state) {
    // Only the working state and S3 sleep are handled; other values are refused before a driver
    // hears of them.
    if (state != PowerSystemWorking && state != PowerSystemSleeping3) return STATUS_INVALID_PARAMETER;
    try {
        std::lock_guard ops(g_ops);
        std::vector<PDEVICE_OBJECT> stacks;
        {
            std::lock_guard lock(g_data);
            // Collected first, so that the requests below run driver code without g_data. Nodes
            // without a driver are left out.
            for (auto& n : g_nodes)
                if (n->has_driver) stacks.push_back(n->pdo);
        }
        // Sleep goes from the leaves up; waking from the root down.
        if (state == PowerSystemSleeping3) std::reverse(stacks.begin(), stacks.end());
        const POWER_ACTION action = state == PowerSystemSleeping3 ? PowerActionSleep : PowerActionNone;
        // Used for both the query and the set request, so a driver is asked about exactly what it
        // is later told.
        auto fill = [&](PIO_STACK_LOCATION loc) {
            loc->Parameters.Power.Type = SystemPowerState;
            loc->Parameters.Power.State.SystemState = SYSTEM_POWER_STATE(state);
            loc->Parameters.Power.ShutdownType = action;
        };
        if (state == PowerSystemSleeping3) {
            // All stacks are queried before any is set, so a refusal returns while no device has
            // been put to sleep.
            for (PDEVICE_OBJECT pdo : stacks) {
                NTSTATUS q = send(pdo, IRP_MJ_POWER, IRP_MN_QUERY_POWER, fill);
                if (!NT_SUCCESS(q)) {
                    debug_line("PnP: sleep vetoed by a device");
                    return q;
                }
            }
        }
        NTSTATUS result = STATUS_SUCCESS;
        for (PDEVICE_OBJECT pdo : stacks) {
            NTSTATUS st = send(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, fill);
            // A failure does not stop the loop: the remaining stacks still get their request, and
            // the first error is returned.
            if (!NT_SUCCESS(st) && NT_SUCCESS(result)) result = st;
        }
        return result;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

std::vector<DeviceInfo> devices() {
    std::lock_guard lock(g_data);
    std::vector<DeviceInfo> out;
    // Returns copies, so the caller can use them without a lock, though they may be out of date by
    // then.
    for (auto& n : g_nodes) out.push_back(n->info);
    return out;
}

std::vector<InterfaceInfo> interfaces() {
    std::lock_guard lock(g_data);
    std::vector<InterfaceInfo> out;
    for (auto& i : g_interfaces) {
        InterfaceInfo info;
        info.class_guid = guid_text(i.guid);
        info.kernel_name = i.name();
        info.path = "\\\\?\\" + qor::base::fold(i.base.substr(4)) + (i.reference.empty() ? "" : "\\" + i.reference);
        info.instance_id = i.instance_id;
        info.enabled = i.enabled;
        out.push_back(info);
    }
    return out;
}

size_t object_count() {
    std::lock_guard lock(g_data);
    size_t pdos = 0;
    // A node with a PDO counts twice, once for each object: a root and two PCI devices with no
    // interfaces or extensions give 5.
    for (auto& n : g_nodes) pdos += n->pdo != nullptr;
    return g_nodes.size() + pdos + g_interfaces.size() + g_extensions.size();
}

}  // namespace pnp
}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                   PULONG result) {
    if (!result) return STATUS_INVALID_PARAMETER;
    *result = 0;
    try {
        pnp::DeviceInfo info;
        {
            std::lock_guard lock(g_data);
            // Accepts any device of the stack, not just the PDO. The copy below lets the answer be
            // built after the lock is released.
            Node* n = node_of(device);
            if (!n) return STATUS_INVALID_DEVICE_REQUEST;
            info = n->info;
        }
        auto text = [&](const std::string& s) {
            // An absent value is reported as not found rather than as an empty string.
            if (s.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
            // The terminator belongs to the value: "PCI" takes 4 units, so the size reported is 8
            // bytes.
            std::u16string w = to_utf16(s) + u'\0';
            return copy_out(w.data(), w.size() * 2, length, buffer, result);
        };
        auto number = [&](ULONG v) { return copy_out(&v, sizeof v, length, buffer, result); };
        switch (property) {
        case DevicePropertyDeviceDescription: return text(info.description);
        case DevicePropertyHardwareID: {
            std::u16string w = wide_multi(info.hardware_ids);
            return copy_out(w.data(), w.size() * 2, length, buffer, result);
        }
        case DevicePropertyCompatibleIDs: {
            std::u16string w = wide_multi(info.compatible_ids);
            return copy_out(w.data(), w.size() * 2, length, buffer, result);
        }
        case DevicePropertyClassName: return text(info.class_name);
        case DevicePropertyClassGuid: return text(info.class_guid);
        case DevicePropertyManufacturer: return text(info.manufacturer);
        case DevicePropertyLocationInformation: return text(info.location);
        case DevicePropertyPhysicalDeviceObjectName: return text(info.pdo_name);
        case DevicePropertyEnumeratorName: return text(info.enumerator);
        case DevicePropertyLegacyBusType: return number(PCIBus);
        case DevicePropertyBusNumber: return number(info.bus_number);
        case DevicePropertyAddress: return number(info.address);
        case DevicePropertyUINumber: return number(info.ui_number);
        // A device counts as installed once a driver has accepted it, since service is filled in
        // after a successful AddDevice.
        case DevicePropertyInstallState: return number(info.service.empty() ? 1 : 0);  // installed / needs reinstall
        case DevicePropertyRemovalPolicy: return number(1);  // a card in a slot: no removal expected
        default: return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

// Records the interface as disabled and returns its name; no link exists until
// IoSetDeviceInterfaceState enables it. The name's buffer is pool memory that passes to the
// caller, who frees it.
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* guid, PUNICODE_STRING reference,
                                         PUNICODE_STRING symbolic_link) {
    if (!guid || !symbolic_link) return STATUS_INVALID_PARAMETER;
    try {
        std::string ref = reference && reference->Buffer ? to_utf8(reference) : std::string();
        // The reference becomes the single component after the link's name, so it may not contain
        // a separator.
        if (ref.find('\\') != std::string::npos || ref.find('/') != std::string::npos) return STATUS_INVALID_PARAMETER;
        std::string name;
        {
            std::lock_guard lock(g_data);
            // Looked up under g_data, which keeps the node from being removed while its id is
            // read.
            void* ctx = pci::pdo_context(pdo);
            if (!ctx) return STATUS_INVALID_DEVICE_REQUEST;  // interfaces belong to PDOs
            auto* n = static_cast<Node*>(ctx);
            std::string mangled = n->info.instance_id;
            std::replace(mangled.begin(), mangled.end(), '\\', '#');
            Interface i;
            i.guid = *guid;
            i.instance_id = n->info.instance_id;
            i.base = "\\??\\" + mangled + "#" + guid_text(*guid);
            i.reference = ref;
            name = i.name();
            bool known = false;
            for (auto& other : g_interfaces)
                if (qor::base::to_upper(other.name()) == qor::base::to_upper(name)) known = true;
            // Registering the same name again succeeds and returns it, while the existing entry
            // keeps its enabled state.
            if (!known) g_interfaces.push_back(i);
        }
        std::u16string w = to_utf16(name);
        auto buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (w.size() + 1) * 2, 0x49706e50));  // 'PnpI'
        if (!buf) return STATUS_INSUFFICIENT_RESOURCES;
        // Copies the terminator too; Length leaves it out and MaximumLength counts it.
        std::memcpy(buf, w.c_str(), (w.size() + 1) * 2);
        symbolic_link->Buffer = buf;
        symbolic_link->Length = USHORT(w.size() * 2);
        symbolic_link->MaximumLength = USHORT(w.size() * 2 + 2);
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING symbolic_link, BOOLEAN enable) {
    if (!symbolic_link || !symbolic_link->Buffer) return STATUS_INVALID_PARAMETER;
    try {
        const std::string key = qor::base::to_upper(to_utf8(symbolic_link));
        std::string base, target;
        bool first_or_last = true;
        {
            std::lock_guard lock(g_data);
            auto it = std::find_if(g_interfaces.begin(), g_interfaces.end(),
                                   [&](const Interface& i) { return qor::base::to_upper(i.name()) == key; });
            if (it == g_interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
            // Asking for the state it already has is an error with a status for each direction,
            // and the link is left alone.
            if (bool(enable) == it->enabled) return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
            // Interfaces of one class on one device share the link; it lives while one is enabled.
            for (auto& other : g_interfaces)
                if (&other != &*it && other.base == it->base && other.enabled) first_or_last = false;
            for (auto& n : g_nodes)
                if (n->info.instance_id == it->instance_id) target = n->info.pdo_name;
            // Set before the link is touched, so another call meanwhile counts this interface; a
            // failure below takes it back.
            it->enabled = enable;
            base = it->base;
        }
        // With references A and B on one base, enabling A makes the link and enabling B just sets
        // its flag. Disabling A then leaves the link, and disabling B deletes it.
        if (!first_or_last) return STATUS_SUCCESS;
        std::u16string lw = to_utf16(base), tw = to_utf16(target);
        UNICODE_STRING link{USHORT(lw.size() * 2), USHORT(lw.size() * 2 + 2), reinterpret_cast<PWSTR>(lw.data())};
        UNICODE_STRING dev{USHORT(tw.size() * 2), USHORT(tw.size() * 2 + 2), reinterpret_cast<PWSTR>(tw.data())};
        NTSTATUS st = enable ? IoCreateSymbolicLink(&link, &dev) : IoDeleteSymbolicLink(&link);
        if (!NT_SUCCESS(st)) {
            // Searches by name again, because the lock was released in between and the earlier
            // iterator may no longer be valid.
            std::lock_guard lock(g_data);
            for (auto& i : g_interfaces)
                if (qor::base::to_upper(i.name()) == key) i.enabled = !enable;
        }
        return st;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS NTAPI IoAllocateDriverObjectExtension(PDRIVER_OBJECT driver, PVOID client_id, ULONG size, PVOID* extension) {
    if (!extension) return STATUS_INVALID_PARAMETER;
    *extension = nullptr;
    if (!driver || driver->Type != kTypeDriver) return STATUS_INVALID_PARAMETER;
    try {
        std::lock_guard lock(g_data);
        auto key = std::make_pair(driver, client_id);
        // A driver may hold several extensions, but each needs its own client id; a repeated id
        // leaves the first block untouched.
        if (g_extensions.count(key)) return STATUS_OBJECT_NAME_COLLISION;
        // Zeroed memory. A size of 0 still gets one byte, so success always comes with a usable,
        // distinct pointer.
        void* p = std::calloc(1, size ? size : 1);
        if (!p) return STATUS_INSUFFICIENT_RESOURCES;
        g_extensions[key] = p;
        *extension = p;
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

PVOID NTAPI IoGetDriverObjectExtension(PDRIVER_OBJECT driver, PVOID client_id) {
    std::lock_guard lock(g_data);
    auto it = g_extensions.find(std::make_pair(driver, client_id));
    // Null means nothing was allocated under this id, which drivers use to tell the first call
    // from later ones.
    return it == g_extensions.end() ? nullptr : it->second;
}

// Power requests need no serialising of their own here: the manager sends one at a time.
VOID NTAPI PoStartNextPowerIrp(PIRP) {}

// Power requests take the ordinary dispatch path, without a queue of their own.
NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }

// Accepts versions up to 6.0x30: 5 with any minor and 6 with 0x30 are available, 6 with 0x40 is
// not.
BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) { return major < 6 || (major == 6 && minor <= 0x30); }

// The limit itself counts as available, and anything above it does not.
BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG version) { return version <= 0x0A000008; }

}  // extern "C"
