// The kernel host's object namespace: device objects by name, symbolic links (DOS names) and the
// files open on each device, with the I/O manager's functions that make and delete them. One lock
// (namespace_lock) guards all three tables.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "devices.h"
#include "objects.h"
#include "qorbase/text.h"

namespace qor::kernel {
namespace {

// Resolves device names to records and keeps the three tables in step under one non-recursive
// mutex. Creating a device ties a DEVICE_OBJECT to its DeviceRec through HostPrivate; an open
// follows links to such a record and counts itself there, and the close takes that count back.
// Deletion takes the device out of the tables at once, but its memory goes when no file is open on
// it, so the later of the delete and the last close frees it. The functions for drivers that build
// strings turn exceptions into a status.
std::mutex g_ns;
// Does not own the records: unlink_device has to take an entry out before free_device releases
// what it points at. Unnamed devices have no entry.
std::map<std::string, DeviceRec*> g_devices;  // by upper-case device name
// The target keeps the spelling its creator gave it, because open_device builds the remaining path
// from it.
std::map<std::string, std::string> g_links;   // upper-case link -> target
// Points at records the callers own, so close_device must run before such a record is destroyed or
// moved.
std::vector<FileRec*> g_files;                // every open file, for the removal of a device under them

using qor::base::to_upper;

// compare clamps to the end of s, so a string shorter than the prefix is unequal, not out of
// range.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// "\DosDevices\X", "\GLOBAL??\X" and "\??\Global\X" all name "\??\X".
std::string link_key(const std::string& name) {
    std::string up = to_upper(name);
    for (const char* prefix : {"\\DOSDEVICES\\", "\\GLOBAL??\\"}) {
        if (starts_with(up, prefix)) {
            up = "\\??\\" + up.substr(std::strlen(prefix));
            break;
        }
    }
    if (starts_with(up, "\\??\\GLOBAL\\")) up = "\\??\\" + up.substr(11);
    return up;
}

}  // namespace

// The mutex is not recursive: a holder must not call open_device, close_device or the Io functions
// below, which lock it themselves.
std::mutex& namespace_lock() { return g_ns; }

// A timer or DPC still queued in the freed memory would be run from it later: Windows stops with
// TIMER_OR_DPC_INVALID; here it is taken off its queue and reported.
void free_device(DeviceRec* rec) {
    // Both searches go by address range over the device object and its extension, so they must
    // come before the memory is freed.
    size_t timers = cancel_timers_in(rec->device, rec->bytes);
    size_t dpcs = remove_dpcs_in(rec->device, rec->bytes);
    if (timers + dpcs)
        report_bug_check("TIMER_OR_DPC_INVALID", "device deleted with " + std::to_string(timers) +
                                                     " timer(s) set and " + std::to_string(dpcs) +
                                                     " DPC(s) queued in its extension");
    // The object came from calloc and the record from new in IoCreateDevice, hence the two ways of
    // freeing.
    std::free(rec->device);
    delete rec;
}

// With the namespace lock held: takes a device out of the namespace and its driver's list.
void unlink_device(DeviceRec* rec) {
    PDEVICE_OBJECT dev = rec->device;
    if (!rec->name.empty()) {
        auto it = g_devices.find(to_upper(rec->name));
        // The entry is erased only if it is this record's own, so another device under the same
        // name would stay.
        if (it != g_devices.end() && it->second == rec) g_devices.erase(it);
    }
    // p points at the link itself, so the head of the driver's list and a device in the middle are
    // taken out the same way.
    for (PDEVICE_OBJECT* p = &dev->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice) {
        if (*p == dev) {
            *p = dev->NextDevice;
            break;
        }
    }
    // close_device reads this flag to learn that the last close must free the record, and
    // IoDeleteDevice reads it to refuse a second delete.
    rec->deleted = true;
    rec->shutdown_notify = false;
}

void set_unicode(UNICODE_STRING& us, std::u16string& storage) {
    us.Buffer = reinterpret_cast<PWSTR>(storage.data());
    // Lengths are bytes in a USHORT. Five characters give Length 10 and MaximumLength 12, which
    // counts the terminator; the cap of 0xFFFC keeps Length + 2 from wrapping.
    us.Length = USHORT(std::min<size_t>(storage.size() * 2, 0xFFFC));
    us.MaximumLength = USHORT(us.Length + 2);
}

// Attaching and detaching change this chain under the namespace lock, so the caller must hold it.
// A device with nothing above it is its own top.
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT dev) {
    while (dev->AttachedDevice) dev = dev->AttachedDevice;
    return dev;
}

// Finds the device a user-mode name reaches and counts the new open. The name is in NT form
// ("\??\NAME[\rest]", "\??\GLOBALROOT\Device\X", "\Device\X").
NTSTATUS open_device(const std::string& name, FileRec& file) {
    // full keeps the caller's spelling for the file name, while up is the form used for lookups;
    // each step below updates both.
    std::string full = name;
    std::string up = link_key(name);
    if (starts_with(up, "\\??\\GLOBALROOT\\")) {
        size_t cut = std::strlen("\\??\\GLOBALROOT");
        full = name.substr(cut);
        up = to_upper(full);
    }
    // Held to the end, so the device found cannot be deleted between the lookup, the checks and
    // the counting of the open.
    std::lock_guard lock(g_ns);
    // A link may point at another link (a DOS name at a device interface's name): a few hops.
    for (int hops = 0; starts_with(up, "\\??\\"); ++hops) {
        // Four links are followed at most, which also ends a cycle of links that point at each
        // other.
        if (hops == 4) return STATUS_OBJECT_NAME_NOT_FOUND;
        size_t end = up.find('\\', 4);
        auto link = g_links.find(up.substr(0, end));
        if (link == g_links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        // The rest of the name follows the link's target as the caller wrote it; the prefix
        // normalisation may have shortened up, so count from the end.
        std::string rest = end == std::string::npos ? std::string() : full.substr(full.size() - (up.size() - end));
        full = link->second + rest;
        up = link_key(full);
        if (!starts_with(up, "\\??\\")) up = to_upper(full);
    }
    DeviceRec* dev = nullptr;
    std::string remainder;
    if (auto it = g_devices.find(up); it != g_devices.end()) {
        dev = it->second;
    } else {
        // Drops one component at a time from the right, so the longest device name that matches
        // wins. Stopping at pos 0 keeps the leading backslash from yielding an empty name.
        for (size_t pos = up.rfind('\\'); pos != std::string::npos && pos > 0; pos = up.rfind('\\', pos - 1)) {
            if (auto it2 = g_devices.find(up.substr(0, pos)); it2 != g_devices.end()) {
                dev = it2->second;
                // The position was found in up but cuts full, so the driver sees the remainder in
                // the case it was written.
                remainder = full.substr(pos);
                break;
            }
        }
    }
    if (!dev || dev->deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (driver_unloading(dev->device->DriverObject)) return STATUS_DELETE_PENDING;
    // IoCreateDevice sets this flag, so a device refuses opens until it has been cleared.
    if (dev->device->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
    if (dev->exclusive && dev->open_files > 0) return STATUS_ACCESS_DENIED;
    // Counting comes after every refusal, so close_device belongs only to an open that succeeded.
    dev->open_files++;
    g_files.push_back(&file);
    file.device = dev;
    file.name_buf = to_utf16(remainder);
    file.object.Type = kTypeFile;
    file.object.Size = CSHORT(sizeof(FILE_OBJECT));
    file.object.DeviceObject = dev->device;
    file.object.Flags = FO_SYNCHRONOUS_IO;
    // Leads from the FILE_OBJECT a driver sees back to the host's record.
    file.object.HostPrivate = &file;
    // FileName points into name_buf, so the buffer must stay unchanged while the file is open.
    set_unicode(file.object.FileName, file.name_buf);
    // set_unicode counts a terminator even for an empty name; an open of the device itself shows a
    // maximum of 0 instead.
    if (file.name_buf.empty()) file.object.FileName.MaximumLength = 0;
    return STATUS_SUCCESS;
}

void close_device(FileRec& file) {
    std::lock_guard lock(g_ns);
    g_files.erase(std::remove(g_files.begin(), g_files.end(), &file), g_files.end());
    DeviceRec* dev = file.device;
    // The decrement is evaluated first and so happens whether or not the device was deleted. After
    // free_device, file.device dangles.
    if (--dev->open_files == 0 && dev->deleted) free_device(dev);
}

// Returns the devices in the order of their upper-case names. The pointers are not pinned, so the
// caller must keep the devices alive.
std::vector<PDEVICE_OBJECT> shutdown_notified_devices() {
    std::lock_guard lock(g_ns);
    std::vector<PDEVICE_OBJECT> notify;
    for (auto& [name, dev] : g_devices)
        if (dev->shutdown_notify) notify.push_back(dev->device);
    return notify;
}

std::vector<FileRec*> pin_files_of_stack(PDEVICE_OBJECT pdo) {
    std::vector<FileRec*> mine;
    std::lock_guard lock(g_ns);
    for (FileRec* f : g_files)
        for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice)
            if (f->device->device == d) {
                // Pinned under the same lock that guards the table. The inner loop ends at the
                // first match, so each file gets one pin per call.
                f->removal_pins++;
                mine.push_back(f);
                break;
            }
    return mine;
}

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING device_name,
                              DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
    if (!driver || !device || driver->Type != kTypeDriver) return STATUS_INVALID_PARAMETER;
    *device = nullptr;
    // Strings and map entries can throw, and an exception must not escape into the driver that
    // called.
    try {
        std::string name = device_name ? to_utf8(device_name) : std::string();
        // A null name means an unnamed device, but a name that is given must be absolute, so an
        // empty one is refused.
        if (device_name && (name.empty() || name[0] != '\\')) return STATUS_OBJECT_NAME_INVALID;
        // Rounds the object's size up to a multiple of 16 so the extension behind it is aligned:
        // 328 would become 336.
        size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
        if (extension_size > (1u << 30)) return STATUS_INSUFFICIENT_RESOURCES;
        auto dev = static_cast<PDEVICE_OBJECT>(std::calloc(1, head + extension_size));
        auto rec = dev ? new (std::nothrow) DeviceRec : nullptr;
        if (!rec) {
            std::free(dev);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        dev->Type = kTypeDevice;
        // Size is a USHORT and saturates at 0xFFFF; rec->bytes below holds the true size.
        dev->Size = USHORT(std::min<size_t>(head + extension_size, 0xFFFF));
        dev->ReferenceCount = 0;
        dev->DriverObject = driver;
        dev->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
        dev->Characteristics = characteristics;
        dev->DeviceExtension = extension_size ? reinterpret_cast<char*>(dev) + head : nullptr;
        dev->DeviceType = type;
        dev->StackSize = 1;
        dev->HostPrivate = rec;
        rec->device = dev;
        rec->bytes = head + extension_size;
        rec->name = name;
        rec->exclusive = exclusive;
        std::lock_guard lock(g_ns);
        if (!name.empty()) {
            std::string key = to_upper(name);
            // The new device is not in any table yet, so it is freed directly and not through
            // free_device.
            if (g_devices.count(key)) {
                delete rec;
                std::free(dev);
                return STATUS_OBJECT_NAME_COLLISION;
            }
            g_devices[key] = rec;
        }
        // New devices go to the head of the driver's list, so a walk meets the newest first.
        dev->NextDevice = driver->DeviceObject;
        driver->DeviceObject = dev;
        *device = dev;
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT device) {
    if (!device || device->Type != kTypeDevice) return;
    std::lock_guard lock(g_ns);
    auto rec = static_cast<DeviceRec*>(device->HostPrivate);
    if (!rec || rec->deleted) {
        debug_line("*** IoDeleteDevice: device deleted twice");
        return;
    }
    // Unlinking before the count is read means no new open can reach the device while old ones
    // drain.
    unlink_device(rec);
    // Open files keep the object until their close.
    if (rec->open_files == 0) free_device(rec);
}

NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name) {
    if (!link_name || !device_name || !link_name->Buffer || !device_name->Buffer) return STATUS_INVALID_PARAMETER;
    try {
        std::string link = to_utf8(link_name), target = to_utf8(device_name);
        if (link.empty() || link[0] != '\\' || target.empty() || target[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
        std::string key = link_key(link);
        if (!starts_with(key, "\\??\\") || key.size() <= 4 || key.find('\\', 4) != std::string::npos)
            return STATUS_OBJECT_NAME_INVALID;
        std::lock_guard lock(g_ns);
        if (g_links.count(key)) return STATUS_OBJECT_NAME_COLLISION;
        g_links[key] = target;
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING link_name) {
    if (!link_name || !link_name->Buffer) return STATUS_INVALID_PARAMETER;
    try {
        std::string key = link_key(to_utf8(link_name));
        std::lock_guard lock(g_ns);
        // Files opened through the link are unaffected, since they hold the device record and not
        // the name.
        return g_links.erase(key) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS NTAPI IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
    if (!device || device->Type != kTypeDevice) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(g_ns);
    static_cast<DeviceRec*>(device->HostPrivate)->shutdown_notify = true;
    return STATUS_SUCCESS;
}

VOID NTAPI IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
    if (!device || device->Type != kTypeDevice) return;
    std::lock_guard lock(g_ns);
    static_cast<DeviceRec*>(device->HostPrivate)->shutdown_notify = false;
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    if (!source || !target) return nullptr;
    std::lock_guard lock(g_ns);
    // target may be any device of the stack; the new one goes above its current top, which is
    // returned as the device source passes requests to.
    PDEVICE_OBJECT top = top_of_stack(target);
    top->AttachedDevice = source;
    // An IRP needs one stack location per device: with a bottom of 1, the first device attached
    // gets 2 and the next 3.
    source->StackSize = CCHAR(top->StackSize + 1);
    return top;
}

// Takes the lower device, the one the attach returned, not the device that leaves the stack.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT target) {
    if (!target) return;
    std::lock_guard lock(g_ns);
    target->AttachedDevice = nullptr;
}

}  // extern "C"
