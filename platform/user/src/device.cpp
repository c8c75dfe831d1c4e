#include "device.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ntstatus_table.h"
#include "qorbase/fd.h"
#include "qorsys/protocol.h"
#include "qorsys/protocol_device.h"
#include "qorsys/segment.h"
#include "qorsys/wire.h"

namespace qor::win {
namespace {

using namespace qor::sys;
using qor::base::UniqueFd;

#pragma pack(push, 1)
struct ReplyHead {
    FrameHeader frame;
    DevReply reply;
};
#pragma pack(pop)

// Maps or unmaps a device window as qorsys asks while a request is in progress (the driver maps
// the window into this process). A map is answered; so is an unmap unless the handle is closing.
bool serve_view(int fd, uint32_t type, const DevMapView& view, UniqueFd view_fd, bool answer) {
    DevMapped done{0, 0, 0};
    if (type == kMsgDevMapView) {
        void* p = !view_fd ? MAP_FAILED
                           : ::mmap(nullptr, view.length, PROT_READ | PROT_WRITE, MAP_SHARED, view_fd.get(),
                                    off_t(view.where));
        if (p == MAP_FAILED)
            done.error = !view_fd ? EBADF : errno;
        else
            done.address = uint64_t(reinterpret_cast<uintptr_t>(p));
    } else {
        ::munmap(reinterpret_cast<void*>(uintptr_t(view.where)), view.length);
    }
    view_fd.reset();  // the mapping holds the window; the descriptor is not needed any more
    return !answer || send_frame(fd, kMsgDevMapped, &done, sizeof(done));
}

// Reads one reply; its data goes straight into out. The head and the data are read together:
// nothing follows a reply, or a view request, on the connection until this side sends again, so
// the read cannot take bytes of another frame. A request made through the segment has its data
// copied out of it. False when the connection broke or the reply does not fit.
bool read_reply(int fd, void* out, DWORD out_len, DevReply& reply, const uint8_t* segment = nullptr) {
    for (;;) {
        ReplyHead head;
        iovec v[2] = {{&head, sizeof(head)}, {out, out ? out_len : 0}};
        size_t got = 0;
        std::vector<UniqueFd> passed;
        while (got < sizeof(head)) {
            iovec rest[2] = {{reinterpret_cast<char*>(&head) + got, sizeof(head) - got}, v[1]};
            ssize_t n = recv_some(fd, rest, 2, &passed);
            if (n <= 0) return false;
            got += size_t(n);
        }
        UniqueFd view_fd = passed.empty() ? UniqueFd() : std::move(passed.front());
        if (head.frame.type == kMsgDevMapView || head.frame.type == kMsgDevUnmapView) {
            DevMapView view;
            std::memcpy(&view, &head.reply, sizeof(view));
            if (got != sizeof(head) || head.frame.length != sizeof(view) ||
                !serve_view(fd, head.frame.type, view, std::move(view_fd), true))
                return false;
            continue;
        }
        view_fd.reset();
        if (head.frame.type == kMsgDevReplyInSegment) {
            if (!segment || got != sizeof(head) || head.frame.length != sizeof(DevReply) ||
                head.reply.data_len > out_len)
                return false;
            if (head.reply.data_len) std::memcpy(out, segment, head.reply.data_len);
            reply = head.reply;
            return true;
        }
        size_t data_have = got - sizeof(head);
        if (head.frame.type != kMsgDevReply || head.reply.data_len > out_len ||
            head.frame.length != sizeof(DevReply) + head.reply.data_len || data_have > head.reply.data_len)
            return false;
        if (head.reply.data_len > data_have &&
            !qor::sys::recv_exact(fd, static_cast<uint8_t*>(out) + data_have, head.reply.data_len - data_have))
            return false;
        reply = head.reply;
        return true;
    }
}

}  // namespace

std::shared_ptr<DeviceFile> DeviceFile::open(const std::string& nt_name, DWORD access, DWORD share, DWORD* error) {
    // Each handle is a descriptor: a process may hold as many as its hard limit allows.
    static const bool raised = (qor::base::raise_descriptor_limit(), true);
    (void)raised;
    UniqueFd fd(connect_qorsys());
    if (!fd) {
        // Out of descriptors, or no operating system behind this root: then no device exists.
        *error = errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::shared_ptr<DeviceFile> file(new (std::nothrow) DeviceFile(fd.get()));
    if (!file) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    int conn = fd.release();  // the file owns it now
    Hello hello{uint32_t(ConnKind::Device), uint32_t(::getpid()), uint32_t(::syscall(SYS_gettid)),
                sizeof(void*) == 4 ? 32u : 64u};
    DevOpen op{access, share, uint32_t(nt_name.size())};
    DevReply reply{};
    if (!send_frame(conn, kMsgHello, &hello, sizeof(hello)) ||
        !send_parts(conn, kMsgDevOpen, {{&op, sizeof(op)}, {nt_name.data(), nt_name.size()}}) ||
        !read_reply(conn, nullptr, 0, reply)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (reply.status < 0) {
        *error = nt_status_to_win32(reply.status);
        return nullptr;
    }
    return file;
}

DeviceFile::~DeviceFile() { qor::sys::unmap_segment(segment_.data, segment_.length); }

bool DeviceFile::segment_ready() {
    if (segment_tried_) return segment_.data != nullptr;
    segment_tried_ = true;
    segment_ = make_segment(kSegmentBytes);
    if (!segment_.data) return false;  // no shared memory here: the frames carry the data
    DevIo io{0, kSegmentBytes, 0, 0, 0};
    int passed = segment_.fd.get();
    DevReply reply{};
    bool ok = send_frame(fd_.get(), kMsgDevSegment, &io, sizeof(io), &passed, 1) &&
              read_reply(fd_.get(), nullptr, 0, reply) && reply.status >= 0;
    segment_.fd.reset();  // qorsys holds its own mapping
    if (!ok) {
        unmap_segment(segment_.data, segment_.length);
        segment_ = Segment();
    }
    return ok;
}

void DeviceFile::on_close() {
    closing_ = true;
    ::shutdown(fd_.get(), SHUT_WR);
    std::unique_lock lock(io_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the request in flight is cancelled; its thread finishes
    // qorsys closes the connection once the driver has seen cleanup and close.
    timeval tv{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // What still comes are replies of cancelled requests and the unmapping of windows this
    // handle's cleanup releases.
    Frame f;
    while (recv_frame(fd_.get(), f)) {
        if (f.type == kMsgDevUnmapView && f.payload.size() == sizeof(DevMapView)) {
            DevMapView view;
            std::memcpy(&view, f.payload.data(), sizeof(view));
            serve_view(fd_.get(), f.type, view, UniqueFd(f.fds.empty() ? -1 : f.fds[0].release()), false);
        }
    }
}

BOOL DeviceFile::request(uint32_t type, uint32_t code, const void* in, DWORD in_len, void* out, DWORD out_len,
                         int64_t offset, DWORD* transferred) {
    std::lock_guard lock(io_);
    if (closing_) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A read or write longer than the host carries never leaves: it would end the connection.
    if ((type == kMsgDevRead && out_len > kMaxTransfer) || (type == kMsgDevWrite && in_len > kMaxTransfer)) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // METHOD_IN_DIRECT hands the driver the output buffer's contents as well.
    bool send_out = type == kMsgDevIoctl && (code & 3) == 1 && out_len;
    // A large read or write goes through the segment: one copy on this side instead of the socket's.
    const DWORD len = type == kMsgDevRead ? out_len : type == kMsgDevWrite ? in_len : 0;
    const bool shared = len >= kSegmentMinTransfer && len <= kSegmentBytes && segment_ready();
    if (shared && type == kMsgDevWrite) std::memcpy(segment_.data, in, in_len);
    DevIo io{code, in_len, out_len, shared ? kIoInSegment : 0, offset};
    DevReply reply{};
    if (!send_parts(fd_.get(), type, {{&io, sizeof(io)}, {in, shared ? 0 : in_len}, {out, send_out ? out_len : 0}}) ||
        !read_reply(fd_.get(), out, out_len, reply, shared ? segment_.data : nullptr)) {
        ::SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (transferred) {
        // A write reports what the driver consumed; a device control without an output buffer what
        // the driver completed it with (nothing is copied back); everything else what came back.
        if (type == kMsgDevWrite)
            *transferred = DWORD(std::min<uint64_t>(reply.information, in_len));
        else if (type == kMsgDevIoctl && out_len == 0)
            *transferred = DWORD(std::min<uint64_t>(reply.information, 0xFFFFFFFFu));
        else
            *transferred = reply.data_len;
    }
    if (reply.status < 0) {
        ::SetLastError(nt_status_to_win32(reply.status));
        return FALSE;
    }
    return TRUE;
}

}  // namespace qor::win
