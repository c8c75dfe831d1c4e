// The kernel host's records behind the WDM objects it hands to drivers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "qorbase/fd.h"
#include "qorsys/protocol_device.h"
#include "qorsys/segment.h"

namespace qor::kernel {

// Object type codes in the Type field of each object, as the I/O manager numbers them.
constexpr CSHORT kTypeDevice = 3;
constexpr CSHORT kTypeDriver = 4;
constexpr CSHORT kTypeFile = 5;
constexpr CSHORT kTypeIrp = 6;

// An MDL the host built for a request: drivers must not free it.
constexpr CSHORT kMdlHostOwned = 0x4000;

struct DriverRec {
    std::string service;
    std::string path;
    void* module = nullptr;
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name_buf;     // "\Driver\<service>"
    std::u16string service_buf;  // "<service>"
    std::u16string regpath_buf;  // "\Registry\Machine\System\CurrentControlSet\Services\<service>"
};

struct DeviceRec {
    PDEVICE_OBJECT device = nullptr;
    size_t bytes = 0;  // the device object with its extension
    std::string name;  // as created; empty for an unnamed device
    bool exclusive = false;
    bool deleted = false;
    bool shutdown_notify = false;
    int open_files = 0;                     // guarded by the namespace lock
    KDPC dpc{};                             // the device's DPC (IoInitializeDpcRequest)
    PIO_DPC_ROUTINE dpc_routine = nullptr;  // what that DPC runs, called with its own type
};

// One user-mode handle's connection. fd is closed (set to -1) only after every reply was sent.
struct Connection {
    std::mutex send_lock;
    qor::base::UniqueFd fd;  // the server's descriptor, lent: released under send_lock when the session ends
    ClientIdentity who;
    bool closing = false;  // the client closed its side: it reads what comes but answers nothing
    // The client's shared I/O segment, mapped once it passed one (only the serving thread sets
    // it). Requests in flight keep the connection, and so the mapping, alive.
    uint8_t* segment = nullptr;
    ~Connection() {
        qor::sys::unmap_segment(segment, qor::sys::kSegmentBytes);
        fd.release();  // whoever lent it closes it
    }
};

struct FileRec {
    FILE_OBJECT object{};
    DeviceRec* device = nullptr;
    std::u16string name_buf;
    uint32_t access = 0;  // FILE_READ_DATA / FILE_WRITE_DATA granted by the open
    std::shared_ptr<Connection> conn;
    std::mutex ops;        // held while a request is sent or the file is closed
    bool closed = false;   // cleanup and close were sent (guarded by lock)
    int removal_pins = 0;  // removals about to close this file (guarded by the namespace lock)
    std::mutex lock;       // guards outstanding and closed
    std::condition_variable idle;
    std::vector<PIRP> outstanding;  // user requests sent and not yet completed
};

struct IrpRec {
    PIRP irp = nullptr;
    std::atomic<bool> completed{false};
    bool internal = false;  // the host waits on it (create, cleanup, close, shutdown)
    int pins = 1;           // the request in flight, plus anyone about to cancel it
    bool finished = false;  // completion processing done; guarded by the file lock
    FileRec* file = nullptr;
    std::shared_ptr<Connection> conn;
    bool is_write = false;
    bool is_control = false;  // a device control: without an output buffer nothing is copied back
    bool is32bit = false;     // the requestor is a WOW64 process
    uint8_t* out = nullptr;   // where the output the caller gets back lives
    uint32_t out_len = 0;
    bool in_segment = false;             // a read whose output the caller takes from its segment's start
    std::unique_ptr<uint8_t[]> payload;  // the request: owns every buffer the IRP points at
    MDL mdl{};
    KEVENT done{};
};

// The connection whose request the calling thread runs (mdl.cpp), for what must happen in the
// caller's process: mapping pages into it.
Connection* current_connection();
void set_current_connection(Connection* conn);

// The service name of the driver behind a device or driver object; empty for anything else.
std::string service_name_of(PVOID io_object);

// Sends a request's reply on its connection (any thread); false when the peer is gone.
bool send_reply(Connection& conn, NTSTATUS status, uint64_t information, const void* data, uint32_t len);
// The same for a read whose `len` output bytes are at the start of the connection's segment.
bool send_reply_in_segment(Connection& conn, NTSTATUS status, uint64_t information, uint32_t len);

// Releases a pin on a user request; frees it once it is finished and unpinned.
void unpin_irp(IrpRec* rec);
// Frees an internal request after the host's wait for it.
void release_internal_irp(IrpRec* rec);

// The namespace lock: drivers, devices, symbolic links and open files (namespace.cpp).
std::mutex& namespace_lock();

// The namespace (namespace.cpp). A device object with its record is freed; with the namespace
// lock held, a device leaves the namespace and its driver's list.
void free_device(DeviceRec* rec);
void unlink_device(DeviceRec* rec);
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT dev);
// Points us at storage (which must outlive it).
void set_unicode(UNICODE_STRING& us, std::u16string& storage);
// Finds the device a user-mode name reaches and counts the new open; the close takes it back. The
// name is in NT form ("\??\NAME[\rest]", "\??\GLOBALROOT\Device\X", "\Device\X").
NTSTATUS open_device(const std::string& name, FileRec& file);
void close_device(FileRec& file);
// The devices registered for shutdown notification.
std::vector<PDEVICE_OBJECT> shutdown_notified_devices();
// The files open on a device of the stack above pdo, each pinned against its record's end
// (FileRec::removal_pins, under the namespace lock) until the removal has closed it.
std::vector<FileRec*> pin_files_of_stack(PDEVICE_OBJECT pdo);

// Driver modules (drivers.cpp). With the namespace lock held: the driver is unloading.
bool driver_unloading(PDRIVER_OBJECT driver);

// The user-handle server (handles.cpp): a request the host itself issues on a file (create,
// cleanup, close, shutdown), waited for.
NTSTATUS call_internal(PDEVICE_OBJECT dev, UCHAR major, FileRec* file, KPROCESSOR_MODE mode,
                       ULONG_PTR* information = nullptr);

// Sends a request the host itself issues to dev and waits for its completion; prepare fills the
// IRP (kernel mode by default) and its first stack location. Returns the final status.
NTSTATUS run_internal_irp(PDEVICE_OBJECT dev, const std::function<void(PIRP, PIO_STACK_LOCATION)>& prepare,
                          ULONG_PTR* information = nullptr);

// Removal under open handles: every file open on a device of the stack above pdo gets its cleanup
// and close now; its handle's later requests fail with STATUS_DEVICE_REMOVED.
void close_files_of_stack(PDEVICE_OBJECT pdo);
// The driver object of a loaded driver service, or null.
PDRIVER_OBJECT driver_object_of(const std::string& service);
// Plug and Play (pnp.cpp): the driver-object extensions of an unloaded driver are freed; at
// shutdown every device stack gets its removal before drivers unload.
void free_driver_extensions(PDRIVER_OBJECT driver);
void pnp_remove_all();
// True while a device of the driver stands in a Plug and Play stack: it cannot unload until the
// device is removed.
bool pnp_stacks_use(PDRIVER_OBJECT driver);

}  // namespace qor::kernel
