// The kernel host: driver modules, device objects, the object namespace of devices and symbolic
// links, and the requests of user-mode handles.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "devices.h"
#include "objects.h"
#include "qorbase/text.h"
#include "qorsys/protocol.h"
#include "qorsys/protocol_device.h"
#include "qorsys/wire.h"

namespace qor::kernel {
namespace {

// Guards the tables below and the open counts, deleted flags and device lists that go with them.
// The mutex is not recursive and the Io routines further down take it themselves, so DriverEntry,
// DriverUnload and IoCallDriver run without it. Closing a file takes its ops lock first and this
// one inside it, so code that holds this lock must not go on to take a file's ops lock.
std::mutex g_ns;
// Owns the records. A driver that failed to start but left devices behind stays here under a key
// that contains "\x01", which frees its service name for another load.
std::map<std::string, std::unique_ptr<DriverRec>> g_drivers;  // by upper-case service name
// Holds named devices only; an unnamed one is reached through its driver's NextDevice list. The
// map does not own the records: free_device releases them.
std::map<std::string, DeviceRec*> g_devices;                  // by upper-case device name
// Targets keep the spelling the driver gave and are not checked for existence; open_device
// resolves them anew on each open.
std::map<std::string, std::string> g_links;                   // upper-case link -> target
// Drivers whose DriverUnload is running. open_device refuses their devices and unload_driver
// refuses a second unload while they are listed.
std::vector<DriverRec*> g_unloading;
std::vector<FileRec*> g_files;  // every open file, for the removal of a device under them

using qor::base::to_upper;

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// "\DosDevices\X", "\GLOBAL??\X" and "\??\Global\X" all name "\??\X".
std::string link_key(const std::string& name) {
    // The result is upper case throughout, so callers that need the original spelling must keep
    // the name they passed in.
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

// Fills the whole dispatch table before DriverEntry runs, so a major function the driver leaves
// unset still completes its request instead of calling a null pointer. The status is returned as a
// constant because the IRP may be gone once IoCompleteRequest has run.
NTSTATUS NTAPI invalid_request(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// A timer or DPC still queued in the freed memory would be run from it later: Windows stops with
// TIMER_OR_DPC_INVALID; here it is taken off its queue and reported.
void free_device(DeviceRec* rec) {
    // The range covers the device object and the extension behind it, which share one allocation.
    // It must be searched before std::free, and callers hold g_ns and have already unlinked the
    // device.
    size_t timers = cancel_timers_in(rec->device, rec->bytes);
    size_t dpcs = remove_dpcs_in(rec->device, rec->bytes);
    if (timers + dpcs)
        report_bug_check("TIMER_OR_DPC_INVALID", "device deleted with " + std::to_string(timers) +
                                                     " timer(s) set and " + std::to_string(dpcs) +
                                                     " DPC(s) queued in its extension");
    std::free(rec->device);
    delete rec;
}

// With g_ns held: takes a device out of the namespace and its driver's list.
void unlink_device(DeviceRec* rec) {
    PDEVICE_OBJECT dev = rec->device;
    if (!rec->name.empty()) {
        auto it = g_devices.find(to_upper(rec->name));
        // The entry is erased only if it points at this very record, so another device under the
        // same key would stay.
        if (it != g_devices.end() && it->second == rec) g_devices.erase(it);
    }
    // p is the address of the pointer that leads to the current device, first the list head and
    // then each NextDevice, so removing the first device needs no special case.
    for (PDEVICE_OBJECT* p = &dev->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice) {
        if (*p == dev) {
            *p = dev->NextDevice;
            break;
        }
    }
    // With files still open the record outlives this call; the flag tells close_device to free it
    // when the last of them closes.
    rec->deleted = true;
    rec->shutdown_notify = false;
}

std::u16string u16(const std::string& s) { return to_utf16(s); }

// The string only points into storage, which must therefore outlive it and not be resized. Lengths
// are in bytes: three characters give Length 6 and MaximumLength 8, the extra 2 being the
// terminator. The cap of 0xFFFC keeps Length even and lets MaximumLength still fit in a USHORT.
void set_unicode(UNICODE_STRING& us, std::u16string& storage) {
    us.Buffer = reinterpret_cast<PWSTR>(storage.data());
    us.Length = USHORT(std::min<size_t>(storage.size() * 2, 0xFFFC));
    us.MaximumLength = USHORT(us.Length + 2);
}

// Runs a request the host itself issues and waits for it (create, cleanup, close, shutdown).
NTSTATUS call_internal(PDEVICE_OBJECT dev, UCHAR major, FileRec* file, KPROCESSOR_MODE mode,
                       ULONG_PTR* information = nullptr) {
    return run_internal_irp(
        dev,
        [&](PIRP irp, PIO_STACK_LOCATION loc) {
            irp->RequestorMode = mode;
            irp->Tail.Overlay.OriginalFileObject = file ? &file->object : nullptr;
            // A cleanup or close must look like the client's own requests to a driver that treats
            // 32-bit callers differently, so the flag is taken from the file's connection.
            if (file) static_cast<IrpRec*>(irp->HostPrivate)->is32bit = file->conn && file->conn->who.is32bit;
            loc->MajorFunction = major;
            loc->FileObject = file ? &file->object : nullptr;
            // serve keeps the share mode in the upper 16 bits of access only until the create has
            // run, which is why no other request reads it.
            if (major == IRP_MJ_CREATE && file) loc->Parameters.Create.ShareAccess = USHORT(file->access >> 16);
        },
        information);
}

// Requests enter at the highest attached device, so filters see them before the device that was
// opened. A device with nothing attached is its own top.
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT dev) {
    while (dev->AttachedDevice) dev = dev->AttachedDevice;
    return dev;
}

// Finds the device a user-mode name reaches and counts the new open. The name is in NT form
// ("\??\NAME[\rest]", "\??\GLOBALROOT\Device\X", "\Device\X").
NTSTATUS open_device(const std::string& name, FileRec& file) {
    std::string full = name;
    std::string up = link_key(name);
    if (starts_with(up, "\\??\\GLOBALROOT\\")) {
        size_t cut = std::strlen("\\??\\GLOBALROOT");
        full = name.substr(cut);
        up = to_upper(full);
    }
    std::lock_guard lock(g_ns);
    // A link may point at another link (a DOS name at a device interface's name): a few hops.
    for (int hops = 0; starts_with(up, "\\??\\"); ++hops) {
        // Four links can be followed; a name that is still a link after that fails, which also
        // ends a cycle of links that point at each other.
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
        // No device has the full name, so it is shortened one component at a time from the right
        // and the longest matching device wins. "\DEVICE\FOO\BAR" is tried as "\DEVICE\FOO" at pos
        // 11, and "\Bar" goes to the driver as the file name. Stopping at pos 0 leaves out the
        // empty prefix and keeps pos - 1 from wrapping.
        for (size_t pos = up.rfind('\\'); pos != std::string::npos && pos > 0; pos = up.rfind('\\', pos - 1)) {
            if (auto it2 = g_devices.find(up.substr(0, pos)); it2 != g_devices.end()) {
                dev = it2->second;
                remainder = full.substr(pos);
                break;
            }
        }
    }
    if (!dev || dev->deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
    for (DriverRec* d : g_unloading)
        if (&d->object == dev->device->DriverObject) return STATUS_DELETE_PENDING;
    // load_driver clears this flag for devices made in DriverEntry; for a device made later the
    // driver has to clear it itself before it can be opened.
    if (dev->device->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
    // The test and the increment below happen under one hold of g_ns, so two clients cannot both
    // get an exclusive device.
    if (dev->exclusive && dev->open_files > 0) return STATUS_ACCESS_DENIED;
    // From here on the open must be undone with close_device, even if the driver then refuses the
    // create.
    dev->open_files++;
    g_files.push_back(&file);
    file.device = dev;
    file.name_buf = u16(remainder);
    file.object.Type = kTypeFile;
    file.object.Size = CSHORT(sizeof(FILE_OBJECT));
    file.object.DeviceObject = dev->device;
    file.object.Flags = FO_SYNCHRONOUS_IO;
    // Leads from the FILE_OBJECT a driver sees back to the host's own record.
    file.object.HostPrivate = &file;
    set_unicode(file.object.FileName, file.name_buf);
    // set_unicode counts a terminator even for an empty string and would leave 2 here; an open of
    // the device itself gets 0.
    if (file.name_buf.empty()) file.object.FileName.MaximumLength = 0;
    return STATUS_SUCCESS;
}

// Undoes open_device. It drops the file from g_files, so no later removal can find it, and frees a
// device that was deleted while files were still open on it.
void close_device(FileRec& file) {
    std::lock_guard lock(g_ns);
    g_files.erase(std::remove(g_files.begin(), g_files.end(), &file), g_files.end());
    DeviceRec* dev = file.device;
    if (--dev->open_files == 0 && dev->deleted) free_device(dev);
}

// Grants FILE_READ_DATA / FILE_WRITE_DATA from the access the caller asked for.
uint32_t granted_access(uint32_t desired) {
    constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericAll = 0x10000000u,
                       kMaximumAllowed = 0x02000000u;
    // The two result bits line up with the need mask in dispatch_request: GENERIC_READ gives 1,
    // GENERIC_ALL gives 3. A caller who asked for neither gets 0 and can send only control codes
    // that require no access.
    uint32_t g = desired & 3u;  // FILE_READ_DATA, FILE_WRITE_DATA
    if (desired & (kGenericRead | kGenericAll | kMaximumAllowed)) g |= 1;
    if (desired & (kGenericWrite | kGenericAll | kMaximumAllowed)) g |= 2;
    return g;
}

// One request as it arrived: its frame type, the fixed part, and a buffer that holds the
// fixed part, the caller's input and room for the whole I/O region.
struct Request {
    uint32_t type = 0;
    qor::sys::DevIo io{};
    size_t body = 0;  // bytes that followed the fixed part
    std::unique_ptr<uint8_t[]> buf;
};

// The I/O region a request needs behind its fixed part: the driver's buffers live there.
size_t region_of(uint32_t type, const qor::sys::DevIo& io) {
    using namespace qor::sys;
    if (type == kMsgDevRead) return io.out_len;
    if (type == kMsgDevWrite) return io.in_len;
    // The low two bits of a control code are its transfer method. Buffered I/O shares one buffer,
    // so 16 bytes in and 64 out need 64 bytes; the other methods keep the two apart and need 80.
    // The size_t cast stops that sum from wrapping at 32 bits.
    if ((io.code & 3) == METHOD_BUFFERED) return std::max(io.in_len, io.out_len);
    return size_t(io.in_len) + io.out_len;
}

// Reads a request straight into its final buffer: no copy and no clearing of what the caller
// sends. False at the end of the connection or for a frame that is not a request.
bool read_request(int fd, Request& r) {
    using namespace qor::sys;
    struct {
        FrameHeader h;
        DevIo io;
    } __attribute__((packed)) head;
    if (!qor::sys::recv_exact(fd, &head.h, sizeof(head.h))) return false;
    // A frame shorter than the fixed part would make the subtraction for body wrap round, so it is
    // refused before anything is derived from its length.
    if (head.h.length < sizeof(DevIo) || head.h.length > kMaxPayload) return false;
    if (!qor::sys::recv_exact(fd, &head.io, sizeof(head.io))) return false;
    r.type = head.h.type;
    r.io = head.io;
    r.body = head.h.length - sizeof(DevIo);
    // The lengths inside the request are separate from the frame's length and decide the
    // allocation, so they get a bound of their own.
    if (r.io.out_len > kMaxPayload || r.io.in_len > kMaxPayload) return false;
    // The buffer must hold what was sent and also what the driver may use. A buffered control with
    // 16 bytes in and 64 out gets 64 bytes of room: 16 are read from the socket and the other 48
    // are cleared.
    size_t room = std::max(r.body, region_of(r.type, r.io));
    r.buf.reset(new (std::nothrow) uint8_t[sizeof(DevIo) + room]);
    if (!r.buf) return false;
    std::memcpy(r.buf.get(), &r.io, sizeof(DevIo));
    if (r.body && !qor::sys::recv_exact(fd, r.buf.get() + sizeof(DevIo), r.body)) return false;
    // What the caller did not send is cleared, so no earlier data reaches it.
    std::memset(r.buf.get() + sizeof(DevIo) + r.body, 0, room - r.body);
    return true;
}

// State of one client connection, which has exactly one open file. The connection is shared
// because each IRP record also holds a reference to it; the file belongs to the session, so
// teardown must see all users of it gone before the session ends.
struct Session {
    std::shared_ptr<Connection> conn;
    std::unique_ptr<FileRec> file;
};

// Turns one request frame into an IRP and sends it down. False for a malformed frame (the
// connection is then dropped); a refused request gets its reply and returns true.
bool dispatch_request(Session& s, Request& req) {
    using namespace qor::sys;
    const DevIo& io = req.io;
    size_t body = req.body;
    uint32_t method = io.code & 3;
    UCHAR major;
    uint32_t need = 0;
    switch (req.type) {
    case kMsgDevRead:
        // Each case compares the bytes that arrived with the lengths the request claims, since the
        // code below builds pointers from those lengths.
        if (io.in_len != 0 || body != 0) return false;
        major = IRP_MJ_READ;
        need = 1;
        break;
    case kMsgDevWrite:
        if (io.out_len != 0 || body != io.in_len) return false;
        major = IRP_MJ_WRITE;
        need = 2;
        break;
    case kMsgDevIoctl:
        // For METHOD_IN_DIRECT the caller's second buffer is also data for the driver, so its
        // contents travel behind the input: 8 bytes in and 100 in the direct buffer make a body of
        // 108.
        if (body != size_t(io.in_len) + (method == METHOD_IN_DIRECT ? io.out_len : 0)) return false;
        major = IRP_MJ_DEVICE_CONTROL;
        // Bits 14 and 15 of a control code state the access it needs, 1 for read and 2 for write,
        // in the same form as the file's granted access.
        need = (io.code >> 14) & 3;
        break;
    default: return false;
    }
    FileRec* file = s.file.get();
    // Held until IoCallDriver returns, so a removal of the device cannot close the file while a
    // request is being built and sent.
    std::lock_guard ops(file->ops);
    // The device may have been removed under the open handle. The connection stays up, so the
    // client gets an error for each further request until it closes.
    if (file->closed) {
        send_reply(*s.conn, STATUS_DEVICE_REMOVED, 0, nullptr, 0);
        return true;
    }
    if ((file->access & need) != need) {
        send_reply(*s.conn, STATUS_ACCESS_DENIED, 0, nullptr, 0);
        return true;
    }
    // The top is looked up for each request because a filter may have been attached since the
    // open. The IRP needs a stack location for every device below it, which StackSize provides.
    PDEVICE_OBJECT dev = top_of_stack(file->device->device);
    PIRP irp = allocate_irp(dev->StackSize);
    auto rec = irp ? new (std::nothrow) IrpRec : nullptr;
    if (!rec) {
        std::free(irp);
        send_reply(*s.conn, STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
        return true;
    }
    rec->irp = irp;
    rec->file = file;
    rec->conn = s.conn;
    rec->is32bit = s.conn->who.is32bit;
    irp->HostPrivate = rec;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = &file->object;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = major;
    loc->FileObject = &file->object;

    // The record takes over the buffer, since the request may stay pending long after this
    // function returns and the driver's pointers lead into it. req.buf is empty afterwards.
    rec->payload = std::move(req.buf);
    uint8_t* base = rec->payload.get() + sizeof(DevIo);
    size_t region = region_of(req.type, io);

    auto attach_mdl = [&](uint8_t* p, uint32_t len) {
        if (!len) return;
        rec->mdl.Size = CSHORT(sizeof(MDL));
        rec->mdl.MdlFlags = kMdlHostOwned | MDL_PAGES_LOCKED;
        rec->mdl.StartVa = p;
        rec->mdl.ByteCount = len;
        irp->MdlAddress = &rec->mdl;
    };
    // Reads and writes hand over their data in the way the device's flags ask for: a system
    // buffer, an MDL, or the bare pointer when neither flag is set. Control requests do not use
    // this; their method bits decide.
    auto place = [&](uint8_t* p, uint32_t len) {
        if (dev->Flags & DO_BUFFERED_IO)
            irp->AssociatedIrp.SystemBuffer = len ? p : nullptr;
        else if (dev->Flags & DO_DIRECT_IO)
            attach_mdl(p, len);
        else
            irp->UserBuffer = p;
    };
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        uint32_t len = major == IRP_MJ_READ ? io.out_len : io.in_len;
        place(base, len);
        // The Read parameters are filled for writes as well, so this relies on the Read and Write
        // members having the same layout.
        loc->Parameters.Read.Length = len;
        loc->Parameters.Read.ByteOffset.QuadPart = io.offset;
        file->object.CurrentByteOffset.QuadPart = io.offset;
        if (major == IRP_MJ_READ) {
            rec->out = base;
            rec->out_len = len;
        } else {
            rec->is_write = true;
        }
    } else {
        loc->Parameters.DeviceIoControl.IoControlCode = io.code;
        loc->Parameters.DeviceIoControl.InputBufferLength = io.in_len;
        loc->Parameters.DeviceIoControl.OutputBufferLength = io.out_len;
        rec->out_len = io.out_len;
        switch (method) {
        case METHOD_BUFFERED:
            // One system buffer carries the input in and the output back.
            irp->AssociatedIrp.SystemBuffer = region ? base : nullptr;
            rec->out = base;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // The input lies at the start of the region and the direct buffer right behind it, so
            // with 8 bytes of input the MDL starts at base + 8. An empty part is passed as null.
            irp->AssociatedIrp.SystemBuffer = io.in_len ? base : nullptr;
            rec->out = base + io.in_len;
            attach_mdl(rec->out, io.out_len);
            break;
        default:
            loc->Parameters.DeviceIoControl.Type3InputBuffer = io.in_len ? base : nullptr;
            rec->out = base + io.in_len;
            irp->UserBuffer = io.out_len ? rec->out : nullptr;
            break;
        }
    }
    {
        std::lock_guard lock(file->lock);
        // Must come before IoCallDriver: the driver may complete the request inside that call, and
        // completion has to find it on the list.
        file->outstanding.push_back(irp);
    }
    // The IRP, its record and its buffer may be freed by the time this returns, so nothing below
    // may touch them. No reply is sent here because the request may still be pending.
    IoCallDriver(dev, irp);
    return true;
}

// Cleanup, then the cancel of what the file left pending, then close; once per file, whether the
// handle closes or its device is removed under it.
void close_file(FileRec* file) {
    {
        std::lock_guard lock(file->lock);
        if (file->closed) return;
        file->closed = true;
    }
    PDEVICE_OBJECT dev = top_of_stack(file->device->device);
    call_internal(dev, IRP_MJ_CLEANUP, file, KernelMode);
    // What the file left pending is cancelled now, whether or not its driver did so itself.
    std::vector<IrpRec*> pinned;
    {
        std::lock_guard lock(file->lock);
        for (PIRP irp : file->outstanding) {
            auto rec = static_cast<IrpRec*>(irp->HostPrivate);
            // The pin is taken under the lock that guards the list, so the record and its IRP stay
            // valid if the request completes before IoCancelIrp gets to it.
            rec->pins++;
            pinned.push_back(rec);
        }
    }
    for (IrpRec* rec : pinned) {
        // Called without file->lock, because cancelling can complete the request on this same
        // thread, and completion has to take it off the list that the lock guards.
        IoCancelIrp(rec->irp);
        unpin_irp(rec);
    }
    {
        std::unique_lock lock(file->lock);
        bool reported = false;
        while (!file->outstanding.empty()) {
            // There is no limit to the wait, since a driver may still write to a pending request's
            // buffer; the line below is printed once, after the first 5 seconds without a wake-up.
            // The loop tests the list again after each wake-up.
            if (file->idle.wait_for(lock, std::chrono::seconds(5)) == std::cv_status::timeout && !reported) {
                reported = true;
                debug_line("*** a request of a closed file is still not completed; close waits for it");
            }
        }
    }
    file->object.Flags |= FO_CLEANUP_COMPLETE;
    // IRP_MJ_CLOSE is sent only after the last request has drained, so the driver can release its
    // per-file state in it.
    call_internal(dev, IRP_MJ_CLOSE, file, KernelMode);
    // The open is gone before the client hears the end of the connection, so that it can open
    // an exclusive device again at once.
    close_device(*file);
}

void teardown(Session& s) {
    {
        // A removal may be closing this file right now: let it finish first.
        std::lock_guard ops(s.file->ops);
        close_file(s.file.get());
    }
    // The record goes with this session: wait until no removal still holds it.
    for (;;) {
        {
            // The ops lock is already released here: a removal that pinned the file still needs it
            // before it can drop its pin. The count can only fall, because the file has left
            // g_files and pins are added only to files found there.
            std::lock_guard lock(g_ns);
            if (s.file->removal_pins == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(s.conn->send_lock);
    // shutdown reaches the client even when qorsys holds a duplicate of the descriptor.
    ::shutdown(s.conn->fd.get(), SHUT_RDWR);
    // Reset under send_lock, so a late send_reply finds the descriptor gone instead of writing to
    // a number that may have been reused.
    s.conn->fd.reset();
}

// Serves one connection from start to end. The first frame must be an open; it creates the file
// record, counts the open and sends IRP_MJ_CREATE, and its status is the first reply. After that,
// requests are read and dispatched until the client hangs up or sends a malformed frame, and
// teardown closes the file.
void serve(int fd, const ClientIdentity& who) {
    using namespace qor::sys;
    Session s;
    s.conn = std::make_shared<Connection>();
    s.conn->fd.reset(fd);
    s.conn->who = who;
    set_current_client(&s.conn->who);
    set_current_connection(s.conn.get());
    // A client that stops reading must not hold a driver's completing thread for ever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    Frame f;
    auto drop = [&] {
        std::lock_guard lock(s.conn->send_lock);
        ::shutdown(fd, SHUT_RDWR);
        s.conn->fd.reset();
    };
    if (!recv_frame(fd, f) || f.type != kMsgDevOpen || f.payload.size() < sizeof(DevOpen)) {
        drop();
        return;
    }
    DevOpen op;
    std::memcpy(&op, f.payload.data(), sizeof(op));
    std::string name(reinterpret_cast<const char*>(f.payload.data()) + sizeof(op), f.payload.size() - sizeof(op));
    NTSTATUS st = STATUS_OBJECT_NAME_INVALID;
    s.file = std::make_unique<FileRec>();
    s.file->conn = s.conn;
    // Access bits go in the low part and the share mode from bit 16 up, where call_internal picks
    // it up for the create.
    s.file->access = granted_access(op.desired_access) | (op.share_access << 16);
    // The name must fill the rest of the frame exactly and contain no NUL; otherwise the client is
    // told STATUS_OBJECT_NAME_INVALID and no device is looked up.
    if (op.name_len == name.size() && !name.empty() && name.find('\0') == std::string::npos)
        st = open_device(name, *s.file);
    if (NT_SUCCESS(st)) {
        st = call_internal(top_of_stack(s.file->device->device), IRP_MJ_CREATE, s.file.get(), UserMode);
        // A refused create takes back the open count directly: the file was never opened for the
        // driver, so it gets no cleanup or close.
        if (!NT_SUCCESS(st)) close_device(*s.file);
    }
    // The share mode is dropped now that the create has used it, leaving just the read and write
    // bits.
    s.file->access &= 3;
    send_reply(*s.conn, st, 0, nullptr, 0);
    if (!NT_SUCCESS(st)) {
        drop();
        return;
    }
    for (;;) {
        Request req;
        if (!read_request(fd, req) || !dispatch_request(s, req)) break;
    }
    s.conn->closing = true;
    teardown(s);
}

}  // namespace

std::mutex& namespace_lock() { return g_ns; }

// Builds a request owned by the calling thread, lets prepare fill in the stack location, and
// blocks until it completes, even if the driver returned a pending status. The caller must not
// hold g_ns, since drivers may call Io routines meanwhile. A null information pointer means the
// byte count is not wanted.
NTSTATUS run_internal_irp(PDEVICE_OBJECT dev, const std::function<void(PIRP, PIO_STACK_LOCATION)>& prepare,
                          ULONG_PTR* information) {
    PIRP irp = allocate_irp(dev->StackSize);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    auto rec = new (std::nothrow) IrpRec;
    if (!rec) {
        std::free(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    rec->irp = irp;
    rec->internal = true;
    KeInitializeEvent(&rec->done, NotificationEvent, FALSE);
    irp->HostPrivate = rec;
    // Set before prepare runs, so that prepare can override it, as call_internal does for a create
    // on behalf of a user.
    irp->RequestorMode = KernelMode;
    prepare(irp, IoGetNextIrpStackLocation(irp));
    IoCallDriver(dev, irp);
    KeWaitForSingleObject(&rec->done, Executive, KernelMode, FALSE, nullptr);
    // The result is taken from the IRP and not from IoCallDriver's return value, which may only
    // say that the request is pending. It must be read before the record is released.
    NTSTATUS st = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    release_internal_irp(rec);
    return st;
}

// Closes every file open on pdo or on a device attached above it, on behalf of a removal. Files
// are first collected and pinned under g_ns, then closed one by one without it, because closing
// sends IRPs and takes g_ns again.
void close_files_of_stack(PDEVICE_OBJECT pdo) {
    std::vector<FileRec*> mine;
    {
        std::lock_guard lock(g_ns);
        for (FileRec* f : g_files)
            for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice)
                if (f->device->device == d) {
                    // The pin keeps the owning session from destroying the record between this
                    // scan and the close below; teardown waits for it to go back to 0.
                    f->removal_pins++;
                    mine.push_back(f);
                    break;
                }
    }
    // The handle stays with its process; its later requests are refused and its close does
    // nothing more. The file record lives until that close (its connection owns it).
    for (FileRec* f : mine) {
        {
            std::lock_guard ops(f->ops);
            close_file(f);
        }
        std::lock_guard lock(g_ns);
        // Dropped last, after the ops guard has been released, because the session may destroy the
        // record and its mutex as soon as the count is 0.
        f->removal_pins--;
    }
}

// Returns null for an unknown service. The pointer leads into the driver's record, so it is good
// only until that driver is unloaded.
PDRIVER_OBJECT driver_object_of(const std::string& service) {
    std::lock_guard lock(g_ns);
    auto it = g_drivers.find(to_upper(service));
    return it == g_drivers.end() ? nullptr : &it->second->object;
}

// Replies can come from the serving thread and from threads that complete requests; send_lock
// keeps their frames from mixing. False also means the connection has already been shut, which is
// normal for a request that completes late.
bool send_reply(Connection& conn, NTSTATUS status, uint64_t information, const void* data, uint32_t len) {
    using namespace qor::sys;
    DevReply r{status, len, information};
    std::lock_guard lock(conn.send_lock);
    if (!conn.fd) return false;
    return send_parts(conn.fd.get(), kMsgDevReply, {{&r, sizeof(r)}, {data, len}});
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
            std::lock_guard lock(g_ns);
            // An early way out that avoids loading the module for nothing; the same test below is
            // the one that decides.
            if (g_drivers.count(key)) return STATUS_IMAGE_ALREADY_LOADED;
        }
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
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
        rec->name_buf = u16("\\Driver\\" + service_name);
        rec->service_buf = u16(service_name);
        rec->regpath_buf = u16("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service_name);
        DRIVER_OBJECT& obj = rec->object;
        obj.Type = kTypeDriver;
        obj.Size = CSHORT(sizeof(DRIVER_OBJECT));
        obj.DriverExtension = &rec->extension;
        obj.DriverInit = entry;
        obj.DriverStart = module;
        set_unicode(obj.DriverName, rec->name_buf);
        rec->extension.DriverObject = &obj;
        set_unicode(rec->extension.ServiceKeyName, rec->service_buf);
        // Done before DriverEntry, which then overwrites the entries the driver supports.
        for (auto& fn : obj.MajorFunction) fn = invalid_request;
        UNICODE_STRING regpath;
        // The text lives in the driver's record, but this UNICODE_STRING is a local that ends with
        // load_driver, so a driver may not keep a pointer to the structure itself.
        set_unicode(regpath, rec->regpath_buf);
        DriverRec* raw = rec.get();
        {
            std::lock_guard lock(g_ns);
            // The lock was released while the module was loaded, so another caller may have
            // registered the same service in between.
            if (g_drivers.count(key)) {
                ::dlclose(module);
                return STATUS_IMAGE_ALREADY_LOADED;
            }
            // Registered before DriverEntry runs, so the driver can already be found by name while
            // it starts. rec is empty from here on and raw is used in its place.
            g_drivers[key] = std::move(rec);
        }
        // Runs without g_ns because DriverEntry normally calls IoCreateDevice and
        // IoCreateSymbolicLink, which take it.
        NTSTATUS status = entry(&raw->object, &regpath);
        std::lock_guard lock(g_ns);
        if (!NT_SUCCESS(status)) {
            // Devices left behind still point at the driver object and at code in the module. In
            // that case the module stays loaded and the record moves to a key made of the name,
            // "\x01" and its address; otherwise both are released.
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

// Unloads in three stages: check that the driver may go and mark it as unloading, run DriverUnload
// without the lock, then free what it left behind. Every refusal returns
// STATUS_INVALID_DEVICE_REQUEST and leaves the driver loaded, including a driver that has no
// DriverUnload routine.
int32_t Host::unload_driver(const std::string& service_name) {
    try {
        std::string key = to_upper(service_name);
        DriverRec* rec;
        {
            std::lock_guard lock(g_ns);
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
            std::lock_guard lock(g_ns);
            auto again = g_drivers.find(key);  // unloaded meanwhile by another caller?
            // g_ns was free during the Plug and Play check, so the record may be gone or replaced;
            // rec is only compared here, and used again once it is known to be current.
            if (again == g_drivers.end() || again->second.get() != rec) return STATUS_INVALID_DEVICE_REQUEST;
            for (PDEVICE_OBJECT d = rec->object.DeviceObject; d; d = d->NextDevice) {
                if (static_cast<DeviceRec*>(d->HostPrivate)->open_files > 0) {
                    debug_line("driver " + service_name + " has open handles and stays loaded");
                    return STATUS_INVALID_DEVICE_REQUEST;
                }
            }
            if (std::find(g_unloading.begin(), g_unloading.end(), rec) != g_unloading.end())
                return STATUS_INVALID_DEVICE_REQUEST;
            // Marked under the same hold of the lock that found no open files, so no new open can
            // slip in before DriverUnload runs.
            g_unloading.push_back(rec);
        }
        // Runs without g_ns, since the routine usually calls IoDeleteDevice and
        // IoDeleteSymbolicLink.
        rec->object.DriverUnload(&rec->object);
        // When this returns false, the module is left mapped below although the driver's record
        // goes away.
        bool keep_code = !take_back_pending_operations(service_name, rec->module);
        std::lock_guard lock(g_ns);
        g_unloading.erase(std::find(g_unloading.begin(), g_unloading.end(), rec));
        bool leftovers = false;
        // unlink_device takes the first device off the list on each pass, so the loop ends when
        // the list is empty.
        while (PDEVICE_OBJECT d = rec->object.DeviceObject) {
            leftovers = true;
            auto dev = static_cast<DeviceRec*>(d->HostPrivate);
            unlink_device(dev);
            if (dev->open_files == 0) free_device(dev);
        }
        if (leftovers) debug_line("*** driver " + service_name + " unloaded without deleting its devices");
        free_driver_extensions(&rec->object);
        if (!keep_code) ::dlclose(rec->module);
        // Destroys the record and the driver object in it, so it has to follow every use of rec.
        g_drivers.erase(key);
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

// Already true while DriverEntry is still running, and true during an unload until the record is
// erased.
bool Host::is_loaded(const std::string& service_name) const {
    std::lock_guard lock(g_ns);
    return g_drivers.count(to_upper(service_name)) != 0;
}

// Notifies first, then removes the Plug and Play devices, then unloads. The order matters:
// unload_driver refuses a driver that still serves a Plug and Play stack, and a notified driver
// must still have its devices.
void Host::shutdown() {
    try {
        // Both lists are copied under the lock and worked through without it, because the drivers
        // and unload_driver take g_ns themselves.
        std::vector<PDEVICE_OBJECT> notify;
        std::vector<std::string> services;
        {
            std::lock_guard lock(g_ns);
            for (auto& [name, dev] : g_devices)
                if (dev->shutdown_notify) notify.push_back(dev->device);
            // Keys with "\x01" belong to drivers that failed to start, so they have no running
            // service to unload.
            for (auto& [key, rec] : g_drivers)
                if (key.find('\x01') == std::string::npos) services.push_back(rec->service);
        }
        for (PDEVICE_OBJECT d : notify) call_internal(d, IRP_MJ_SHUTDOWN, nullptr, KernelMode);
        pnp_remove_all();
        for (const auto& s : services) unload_driver(s);
    } catch (...) {
        debug_line("*** kernel host shutdown failed");
    }
}

void Host::serve_client(int fd, const ClientIdentity& who) {
    try {
        serve(fd, who);
    } catch (...) {
        // Out of memory mid-connection: drop it rather than take qorsys down.
        debug_line("*** device connection dropped: out of memory");
    }
    // Both pointers lead into the Connection made by serve, so they are cleared on the normal way
    // out and after an exception alike.
    set_current_client(nullptr);
    set_current_connection(nullptr);
}

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

// Allocates the device object and its zeroed extension as one block, plus a host record linked
// through HostPrivate. A null device_name makes an unnamed device, while a name that is given must
// start with a backslash. The output pointer is null on every failure past the argument check.
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING device_name,
                              DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
    if (!driver || !device || driver->Type != kTypeDriver) return STATUS_INVALID_PARAMETER;
    *device = nullptr;
    try {
        std::string name = device_name ? to_utf8(device_name) : std::string();
        if (device_name && (name.empty() || name[0] != '\\')) return STATUS_OBJECT_NAME_INVALID;
        // Rounds up to a multiple of 16 so that the extension starts aligned: 200 bytes would
        // become 208.
        size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
        if (extension_size > (1u << 30)) return STATUS_INSUFFICIENT_RESOURCES;
        auto dev = static_cast<PDEVICE_OBJECT>(std::calloc(1, head + extension_size));
        auto rec = dev ? new (std::nothrow) DeviceRec : nullptr;
        if (!rec) {
            std::free(dev);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        dev->Type = kTypeDevice;
        // Size is a 16-bit field and stops at 0xFFFF for large extensions; the true size is kept
        // in rec->bytes, which free_device uses.
        dev->Size = USHORT(std::min<size_t>(head + extension_size, 0xFFFF));
        dev->ReferenceCount = 0;
        dev->DriverObject = driver;
        dev->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
        dev->Characteristics = characteristics;
        dev->DeviceExtension = extension_size ? reinterpret_cast<char*>(dev) + head : nullptr;
        dev->DeviceType = type;
        // One stack location serves a device on its own; IoAttachDeviceToDeviceStack raises the
        // number for a device placed on top of others.
        dev->StackSize = 1;
        dev->HostPrivate = rec;
        rec->device = dev;
        rec->bytes = head + extension_size;
        rec->name = name;
        rec->exclusive = exclusive;
        std::lock_guard lock(g_ns);
        if (!name.empty()) {
            std::string key = to_upper(name);
            // Nothing has been linked yet at this point, so a collision is undone by releasing the
            // two allocations.
            if (g_devices.count(key)) {
                delete rec;
                std::free(dev);
                return STATUS_OBJECT_NAME_COLLISION;
            }
            g_devices[key] = rec;
        }
        // New devices go to the front of the driver's list, so walking NextDevice visits the
        // newest first.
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
        // An existing link is never redirected; it has to be deleted before its name can be used
        // again.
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
        return g_links.erase(key) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

NTSTATUS NTAPI IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
    if (!device || device->Type != kTypeDevice) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(g_ns);
    // Only sets a flag, so registering twice has the same effect as once. Host::shutdown reads it,
    // and unlink_device clears it when the device is deleted.
    static_cast<DeviceRec*>(device->HostPrivate)->shutdown_notify = true;
    return STATUS_SUCCESS;
}

VOID NTAPI IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
    if (!device || device->Type != kTypeDevice) return;
    std::lock_guard lock(g_ns);
    static_cast<DeviceRec*>(device->HostPrivate)->shutdown_notify = false;
}

// Puts source on top of whatever is already attached above target and returns the former top,
// which is the device source has to pass its requests down to.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    if (!source || !target) return nullptr;
    std::lock_guard lock(g_ns);
    PDEVICE_OBJECT top = top_of_stack(target);
    top->AttachedDevice = source;
    // One more location than the stack below: attaching to a single device with StackSize 1 gives
    // 2, enough for source and the device under it.
    source->StackSize = CCHAR(top->StackSize + 1);
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and not the device being
// detached.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT target) {
    if (!target) return;
    std::lock_guard lock(g_ns);
    target->AttachedDevice = nullptr;
}

}  // extern "C"
