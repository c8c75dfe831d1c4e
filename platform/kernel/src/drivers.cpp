// The kernel host's driver modules: loading one (dlopen, the driver object, DriverEntry),
// unloading it and taking back what it left, and the host's shutdown. The driver table is guarded
// by the namespace lock.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "devices.h"
#include "objects.h"
#include "qorbase/text.h"

namespace qor::kernel {
namespace {

// Keys are upper-cased, so lookups ignore case. Each record sits behind a unique_ptr, so raw
// DriverRec pointers stay good when the map changes or the entry moves to another key. A key
// containing \x01 is a driver that failed to start but left devices behind.
std::map<std::string, std::unique_ptr<DriverRec>> g_drivers;  // by upper-case service name
// Holds a driver from just before its DriverUnload runs until the cleanup after it, so a second
// unload of the same record is refused.
std::vector<DriverRec*> g_unloading;

using qor::base::to_upper;

// Default dispatch routine for every major function. It completes the IRP itself, so the status
// goes into IoStatus first and the IRP is not touched after IoCompleteRequest.
NTSTATUS NTAPI invalid_request(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

// Takes no lock itself; the caller must hold the namespace lock while g_unloading is walked.
bool driver_unloading(PDRIVER_OBJECT driver) {
    for (DriverRec* d : g_unloading)
        if (&d->object == driver) return true;
    return false;
}

// The pointer leads into the DriverRec and the lock is released on return, so it is good only
// until unload_driver erases that record.
PDRIVER_OBJECT driver_object_of(const std::string& service) {
    std::lock_guard lock(namespace_lock());
    auto it = g_drivers.find(to_upper(service));
    return it == g_drivers.end() ? nullptr : &it->second->object;
}

Host& Host::instance() {
    static Host host;
    return host;
}

int32_t Host::load_driver(const std::string& service_name, const std::string& path) {
    try {
        if (service_name.empty()) return STATUS_INVALID_PARAMETER;
        std::string key = to_upper(service_name);
        auto rec = std::make_unique<DriverRec>();
        {
            // Early exit before the file is touched. The lock is dropped around dlopen, so the
            // same test is repeated before the record is inserted.
            std::lock_guard lock(namespace_lock());
            if (g_drivers.count(key)) return STATUS_IMAGE_ALREADY_LOADED;
        }
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
        // RTLD_NOW makes an unresolved symbol fail here instead of at its first call; RTLD_LOCAL
        // keeps one driver's symbols from satisfying another's.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            debug_line("*** cannot load driver " + service_name + ": " + ::dlerror());
            return STATUS_INVALID_IMAGE_FORMAT;
        }
        auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(::dlsym(module, "DriverEntry"));
        if (!entry) {
            ::dlclose(module);
            return STATUS_PROCEDURE_NOT_FOUND;
        }
        rec->service = service_name;
        rec->path = path;
        rec->module = module;
        // A UNICODE_STRING only points at its characters, so these buffers live in the record, as
        // long as the driver object does.
        rec->name_buf = to_utf16("\\Driver\\" + service_name);
        rec->service_buf = to_utf16(service_name);
        rec->regpath_buf = to_utf16("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service_name);
        DRIVER_OBJECT& obj = rec->object;
        obj.Type = kTypeDriver;
        obj.Size = CSHORT(sizeof(DRIVER_OBJECT));
        obj.DriverExtension = &rec->extension;
        obj.DriverInit = entry;
        obj.DriverStart = module;
        set_unicode(obj.DriverName, rec->name_buf);
        rec->extension.DriverObject = &obj;
        set_unicode(rec->extension.ServiceKeyName, rec->service_buf);
        // Filled in before DriverEntry, which then overwrites only the entries the driver handles.
        for (auto& fn : obj.MajorFunction) fn = invalid_request;
        UNICODE_STRING regpath;
        set_unicode(regpath, rec->regpath_buf);
        DriverRec* raw = rec.get();
        {
            std::lock_guard lock(namespace_lock());
            // Another caller may have loaded the same service meanwhile. dlopen counts references,
            // so closing this handle leaves the winner's module mapped.
            if (g_drivers.count(key)) {
                ::dlclose(module);
                return STATUS_IMAGE_ALREADY_LOADED;
            }
            g_drivers[key] = std::move(rec);
        }
        // The record is already in the table, so the driver can be looked up by name while
        // DriverEntry runs. The namespace lock is not held during the call.
        NTSTATUS status = entry(&raw->object, &regpath);
        std::lock_guard lock(namespace_lock());
        if (!NT_SUCCESS(status)) {
            // Devices left by a failed DriverEntry still refer to the driver's code and object, so
            // neither may go. The record is parked under a key such as "FOO\x01" plus its address
            // in decimal; the plain name becomes free for another load, and is_loaded no longer
            // reports it.
            bool leaked = raw->object.DeviceObject != nullptr;
            if (leaked) debug_line("*** driver " + service_name + " failed to start and left devices behind");
            if (!leaked)
                ::dlclose(module);
            else
                g_drivers[key + "\x01" + std::to_string(uintptr_t(raw))] = std::move(g_drivers[key]);
            g_drivers.erase(key);
            return status;
        }
        // Devices made in DriverEntry are ready once it returns.
        for (PDEVICE_OBJECT d = raw->object.DeviceObject; d; d = d->NextDevice)
            d->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
        return status;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

// Refuses a driver without DriverUnload, one that serves Plug and Play stacks, and one with open
// handles. After that the order matters: mark, DriverUnload, take back pending work, drop devices
// and extensions, unmap the code, erase the record.
int32_t Host::unload_driver(const std::string& service_name) {
    try {
        std::string key = to_upper(service_name);
        DriverRec* rec;
        {
            std::lock_guard lock(namespace_lock());
            auto it = g_drivers.find(key);
            if (it == g_drivers.end()) return STATUS_INVALID_DEVICE_REQUEST;
            rec = it->second.get();
            if (!rec->object.DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (pnp_stacks_use(&rec->object)) {
            debug_line("driver " + service_name + " serves Plug and Play devices and stays loaded");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        {
            std::lock_guard lock(namespace_lock());
            // The lock was released for the Plug and Play check, so the name may now be gone or
            // belong to a different record; hence the pointer comparison.
            auto again = g_drivers.find(key);  // unloaded meanwhile by another caller?
            if (again == g_drivers.end() || again->second.get() != rec) return STATUS_INVALID_DEVICE_REQUEST;
            for (PDEVICE_OBJECT d = rec->object.DeviceObject; d; d = d->NextDevice) {
                if (static_cast<DeviceRec*>(d->HostPrivate)->open_files > 0) {
                    debug_line("driver " + service_name + " has open handles and stays loaded");
                    return STATUS_INVALID_DEVICE_REQUEST;
                }
            }
            if (std::find(g_unloading.begin(), g_unloading.end(), rec) != g_unloading.end())
                return STATUS_INVALID_DEVICE_REQUEST;
            // Marked under the same lock hold as the checks above, so two callers cannot both
            // reach DriverUnload.
            g_unloading.push_back(rec);
        }
        rec->object.DriverUnload(&rec->object);
        // Has to come before dlclose: a timer, DPC or ISR left behind would otherwise call into
        // unmapped code. False means system threads still run there, and the module then stays
        // mapped although the unload succeeds.
        bool keep_code = !take_back_pending_operations(service_name, rec->module);
        std::lock_guard lock(namespace_lock());
        g_unloading.erase(std::find(g_unloading.begin(), g_unloading.end(), rec));
        bool leftovers = false;
        // The loop relies on unlink_device taking the device off the driver's list. A device that
        // gained an open handle since the earlier check is unlinked but not freed here.
        while (PDEVICE_OBJECT d = rec->object.DeviceObject) {
            leftovers = true;
            auto dev = static_cast<DeviceRec*>(d->HostPrivate);
            unlink_device(dev);
            if (dev->open_files == 0) free_device(dev);
        }
        if (leftovers) debug_line("*** driver " + service_name + " unloaded without deleting its devices");
        free_driver_extensions(&rec->object);
        if (!keep_code) ::dlclose(rec->module);
        // Destroys the record, so it follows the last use of rec.
        g_drivers.erase(key);
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

bool Host::is_loaded(const std::string& service_name) const {
    std::lock_guard lock(namespace_lock());
    return g_drivers.count(to_upper(service_name)) != 0;
}

void Host::shutdown() {
    try {
        std::vector<PDEVICE_OBJECT> notify = shutdown_notified_devices();
        // Names are copied because unload_driver erases from g_drivers, which would break a walk
        // over the map. Parked records are left out and stay mapped.
        std::vector<std::string> services;
        {
            std::lock_guard lock(namespace_lock());
            for (auto& [key, rec] : g_drivers)
                if (key.find('\x01') == std::string::npos) services.push_back(rec->service);
        }
        for (PDEVICE_OBJECT d : notify) call_internal(d, IRP_MJ_SHUTDOWN, nullptr, KernelMode);
        // Stacks go after the shutdown IRPs, which need their devices, and before the unloads,
        // since unload_driver refuses a driver that a stack still uses.
        pnp_remove_all();
        for (const auto& s : services) unload_driver(s);
    } catch (...) {
        debug_line("*** kernel host shutdown failed");
    }
}

}  // namespace qor::kernel
