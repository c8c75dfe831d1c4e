// The kernel host's server of user-mode handles: one connection per handle, its open, then each
// request frame turned into an IRP and sent down its device's stack, and the cleanup and close
// when the handle or its device goes.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "objects.h"
#include "qorsys/protocol.h"
#include "qorsys/protocol_device.h"
#include "qorsys/wire.h"

namespace qor::kernel {
namespace {

// Grants FILE_READ_DATA / FILE_WRITE_DATA from the access the caller asked for.
uint32_t granted_access(uint32_t desired) {
    constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericAll = 0x10000000u,
                       kMaximumAllowed = 0x02000000u;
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
    qor::base::UniqueFd passed;  // the descriptor a segment frame brings
};

bool in_segment(const qor::sys::DevIo& io) { return io.flags & qor::sys::kIoInSegment; }

// The I/O region a request needs behind its fixed part: the driver's buffers live there.
size_t region_of(uint32_t type, const qor::sys::DevIo& io) {
    using namespace qor::sys;
    if (in_segment(io)) return 0;  // its data stay in the segment (dispatch_request)
    if (type == kMsgDevRead) return io.out_len;
    if (type == kMsgDevWrite) return io.in_len;
    if ((io.code & 3) == METHOD_BUFFERED) return std::max(io.in_len, io.out_len);
    return size_t(io.in_len) + io.out_len;
}

// The longest buffers a request of this type may carry: a read's or write's data up to
// kMaxTransfer, anything else within one frame.
uint32_t length_limit(uint32_t type) {
    using namespace qor::sys;
    return type == kMsgDevRead || type == kMsgDevWrite ? kMaxTransfer : kMaxPayload;
}

// Reads and drops `len` bytes of a request that cannot be served, so that the next one is read
// from its start.
bool skip(int fd, size_t len) {
    uint8_t scratch[4096];
    for (size_t n; len; len -= n) {
        n = std::min(len, sizeof(scratch));
        if (!qor::sys::recv_exact(fd, scratch, n)) return false;
    }
    return true;
}

// Reads a frame's head; a descriptor that came with it is kept in `passed` (only a segment frame
// brings one; any other is closed at once).
bool recv_head(int fd, void* head, size_t len, qor::base::UniqueFd& passed) {
    for (size_t got = 0; got < len;) {
        iovec v{static_cast<uint8_t*>(head) + got, len - got};
        std::vector<qor::base::UniqueFd> fds;
        ssize_t n = qor::sys::recv_some(fd, &v, 1, &fds);
        if (n <= 0) return false;
        got += size_t(n);
        if (!fds.empty()) passed = std::move(fds.front());
    }
    return true;
}

enum class Intake { request, segment, no_memory, bad };

// Reads a request straight into its final buffer: no copy and no clearing of what the caller
// sends. `bad` at the end of the connection or for a frame that is not a request; `no_memory` when
// its buffers cannot be had (the frame is consumed and the connection serves on).
Intake read_request(int fd, Request& r) {
    using namespace qor::sys;
    struct {
        FrameHeader h;
        DevIo io;
    } __attribute__((packed)) head;
    // Every request starts with its DevIo: one read takes both (a shorter frame is bad anyway).
    if (!recv_head(fd, &head, sizeof(head), r.passed)) return Intake::bad;
    const uint32_t limit = length_limit(head.h.type);
    if (head.h.length < sizeof(DevIo) || head.h.length - sizeof(DevIo) > limit) return Intake::bad;
    r.type = head.h.type;
    r.io = head.io;
    r.body = head.h.length - sizeof(DevIo);
    if (r.io.out_len > limit || r.io.in_len > limit) return Intake::bad;
    if (r.type == kMsgDevSegment) return r.body == 0 ? Intake::segment : Intake::bad;
    r.passed.reset();
    size_t room = std::max(r.body, region_of(r.type, r.io));
    r.buf.reset(new (std::nothrow) uint8_t[sizeof(DevIo) + room]);
    if (!r.buf) return skip(fd, r.body) ? Intake::no_memory : Intake::bad;
    std::memcpy(r.buf.get(), &r.io, sizeof(DevIo));
    if (r.body && !qor::sys::recv_exact(fd, r.buf.get() + sizeof(DevIo), r.body)) return Intake::bad;
    // What the caller did not send is cleared, so no earlier data reaches it.
    std::memset(r.buf.get() + sizeof(DevIo) + r.body, 0, room - r.body);
    return Intake::request;
}

// Maps the client's segment: one per connection (a second would move buffers under requests in
// flight), of the agreed size, and sealed so that the client cannot shrink it under qorsys.
NTSTATUS accept_segment(Connection& conn, const Request& r) {
    using namespace qor::sys;
    if (conn.segment) return STATUS_INVALID_DEVICE_STATE;
    if (!r.passed || r.io.in_len != kSegmentBytes || r.io.code || r.io.out_len || r.io.flags)
        return STATUS_INVALID_PARAMETER;
    conn.segment = map_segment(r.passed.get(), kSegmentBytes);
    return conn.segment ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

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
    const bool shared = in_segment(io);
    if ((io.flags & ~kIoInSegment) ||
        (shared && (req.type == kMsgDevIoctl || !s.conn->segment || std::max(io.in_len, io.out_len) > kSegmentBytes)))
        return false;
    UCHAR major;
    uint32_t need = 0;
    switch (req.type) {
    case kMsgDevRead:
        if (io.in_len != 0 || body != 0) return false;
        major = IRP_MJ_READ;
        need = 1;
        break;
    case kMsgDevWrite:
        if (io.out_len != 0 || body != (shared ? 0 : io.in_len)) return false;
        major = IRP_MJ_WRITE;
        need = 2;
        break;
    case kMsgDevIoctl:
        if (body != size_t(io.in_len) + (method == METHOD_IN_DIRECT ? io.out_len : 0)) return false;
        major = IRP_MJ_DEVICE_CONTROL;
        need = (io.code >> 14) & 3;
        break;
    default: return false;
    }
    FileRec* file = s.file.get();
    std::lock_guard ops(file->ops);
    if (file->closed) {
        send_reply(*s.conn, STATUS_DEVICE_REMOVED, 0, nullptr, 0);
        return true;
    }
    if ((file->access & need) != need) {
        send_reply(*s.conn, STATUS_ACCESS_DENIED, 0, nullptr, 0);
        return true;
    }
    PDEVICE_OBJECT dev = top_of_stack(file->device->device);
    // Data in the segment: a driver with direct I/O gets an MDL of the segment itself (the caller
    // waits for the reply before it touches it again); any other driver gets a copy of its own,
    // as the frame would have brought it.
    uint8_t* data = nullptr;
    if (shared && (dev->Flags & DO_DIRECT_IO)) {
        data = s.conn->segment;
    } else if (shared) {
        uint32_t len = std::max(io.in_len, io.out_len);
        req.buf.reset(new (std::nothrow) uint8_t[sizeof(DevIo) + len]);
        if (!req.buf) {
            send_reply(*s.conn, STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
            return true;
        }
        std::memcpy(req.buf.get(), &io, sizeof(DevIo));
        if (major == IRP_MJ_WRITE)
            std::memcpy(req.buf.get() + sizeof(DevIo), s.conn->segment, len);
        else
            std::memset(req.buf.get() + sizeof(DevIo), 0, len);
    }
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
        if (!data) data = base;
        place(data, len);
        rec->in_segment = shared && major == IRP_MJ_READ;
        loc->Parameters.Read.Length = len;
        loc->Parameters.Read.ByteOffset.QuadPart = io.offset;
        file->object.CurrentByteOffset.QuadPart = io.offset;
        if (major == IRP_MJ_READ) {
            rec->out = data;
            rec->out_len = len;
        } else {
            rec->is_write = true;
        }
    } else {
        loc->Parameters.DeviceIoControl.IoControlCode = io.code;
        loc->Parameters.DeviceIoControl.InputBufferLength = io.in_len;
        loc->Parameters.DeviceIoControl.OutputBufferLength = io.out_len;
        rec->out_len = io.out_len;
        rec->is_control = true;
        switch (method) {
        case METHOD_BUFFERED:
            // One system buffer carries the input in and the output back.
            irp->AssociatedIrp.SystemBuffer = region ? base : nullptr;
            rec->out = base;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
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
        file->outstanding.push_back(irp);
    }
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
            rec->pins++;
            pinned.push_back(rec);
        }
    }
    for (IrpRec* rec : pinned) {
        IoCancelIrp(rec->irp);
        unpin_irp(rec);
    }
    {
        std::unique_lock lock(file->lock);
        bool reported = false;
        while (!file->outstanding.empty()) {
            if (file->idle.wait_for(lock, std::chrono::seconds(5)) == std::cv_status::timeout && !reported) {
                reported = true;
                debug_line("*** a request of a closed file is still not completed; close waits for it");
            }
        }
    }
    file->object.Flags |= FO_CLEANUP_COMPLETE;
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
            std::lock_guard lock(namespace_lock());
            if (s.file->removal_pins == 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(s.conn->send_lock);
    // shutdown reaches the client even when qorsys holds a duplicate of the descriptor.
    ::shutdown(s.conn->fd.get(), SHUT_RDWR);
    s.conn->fd.release();
}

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
        s.conn->fd.release();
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
    s.file->access = granted_access(op.desired_access) | (op.share_access << 16);
    if (op.name_len == name.size() && !name.empty() && name.find('\0') == std::string::npos)
        st = open_device(name, *s.file);
    if (NT_SUCCESS(st)) {
        st = call_internal(top_of_stack(s.file->device->device), IRP_MJ_CREATE, s.file.get(), UserMode);
        if (!NT_SUCCESS(st)) close_device(*s.file);
    }
    s.file->access &= 3;
    send_reply(*s.conn, st, 0, nullptr, 0);
    if (!NT_SUCCESS(st)) {
        drop();
        return;
    }
    for (;;) {
        Request req;
        Intake in = read_request(fd, req);
        if (in == Intake::bad) break;
        if (in == Intake::segment) {
            if (!send_reply(*s.conn, accept_segment(*s.conn, req), 0, nullptr, 0)) break;
            continue;
        }
        if (in == Intake::no_memory) {
            if (!send_reply(*s.conn, STATUS_NO_MEMORY, 0, nullptr, 0)) break;
            continue;
        }
        if (!dispatch_request(s, req)) break;
    }
    s.conn->closing = true;
    teardown(s);
}

}  // namespace

// Runs a request the host itself issues and waits for it (create, cleanup, close, shutdown).
NTSTATUS call_internal(PDEVICE_OBJECT dev, UCHAR major, FileRec* file, KPROCESSOR_MODE mode, ULONG_PTR* information) {
    return run_internal_irp(
        dev,
        [&](PIRP irp, PIO_STACK_LOCATION loc) {
            irp->RequestorMode = mode;
            irp->Tail.Overlay.OriginalFileObject = file ? &file->object : nullptr;
            if (file) static_cast<IrpRec*>(irp->HostPrivate)->is32bit = file->conn && file->conn->who.is32bit;
            loc->MajorFunction = major;
            loc->FileObject = file ? &file->object : nullptr;
            if (major == IRP_MJ_CREATE && file) loc->Parameters.Create.ShareAccess = USHORT(file->access >> 16);
        },
        information);
}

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
    irp->RequestorMode = KernelMode;
    prepare(irp, IoGetNextIrpStackLocation(irp));
    IoCallDriver(dev, irp);
    KeWaitForSingleObject(&rec->done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS st = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    release_internal_irp(rec);
    return st;
}

void close_files_of_stack(PDEVICE_OBJECT pdo) {
    std::vector<FileRec*> mine = pin_files_of_stack(pdo);
    // The handle stays with its process; its later requests are refused and its close does
    // nothing more. The file record lives until that close (its connection owns it).
    for (FileRec* f : mine) {
        {
            std::lock_guard ops(f->ops);
            close_file(f);
        }
        std::lock_guard lock(namespace_lock());
        f->removal_pins--;
    }
}

namespace {

bool send_reply_frame(Connection& conn, uint32_t type, const qor::sys::DevReply& r, const void* data, uint32_t len) {
    std::lock_guard lock(conn.send_lock);
    if (!conn.fd) return false;
    return qor::sys::send_parts(conn.fd.get(), type, {{&r, sizeof(r)}, {data, len}});
}

}  // namespace

bool send_reply(Connection& conn, NTSTATUS status, uint64_t information, const void* data, uint32_t len) {
    return send_reply_frame(conn, qor::sys::kMsgDevReply, {status, len, information}, data, len);
}

bool send_reply_in_segment(Connection& conn, NTSTATUS status, uint64_t information, uint32_t len) {
    return send_reply_frame(conn, qor::sys::kMsgDevReplyInSegment, {status, len, information}, nullptr, 0);
}

void Host::serve_client(int fd, const ClientIdentity& who) {
    try {
        serve(fd, who);
    } catch (...) {
        // Out of memory mid-connection: drop it rather than take qorsys down.
        debug_line("*** device connection dropped: out of memory");
    }
    set_current_client(nullptr);
    set_current_connection(nullptr);
}

}  // namespace qor::kernel
