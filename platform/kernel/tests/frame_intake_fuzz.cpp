// Fuzzes the kernel host's intake of a user-mode handle's frames: an open (mostly of a real
// device), then request frames whose types, lengths and buffer sizes are anything, consistent or
// not (a segment offered without its descriptor, data said to lie in a segment never passed among
// them), and trailing bytes that may cut a frame short. The host serves them on one end of a socket
// pair; the trigger state driver answers. The host must end the connection once the peer stops
// writing, and every reply be a well-formed reply frame carrying no more output than asked for.
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "qorkrnl/host.h"
#include "qorpxi/trigmgr_table.h"
#include "qorsys/protocol_device.h"
#include "qortest/fuzz_rig.h"
#include "qortest/inproc_host.h"
#include "qortest/temp_root.h"

namespace {

using namespace qor::sys;
using qortest::fuzz_check;

struct Rig {
    qortest::TempRoot root;  // this process's root from here on
    qor::kernel::test::InProcessHost host;
    Rig() { fuzz_check(host.start(TRIGGER_STATE_DRIVER, "QORTMDRVSYS")); }
    void stop() { host.stop(); }
};

void put(std::vector<uint8_t>& out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

void frame_head(std::vector<uint8_t>& out, uint32_t type, uint32_t length) {
    const FrameHeader h{type, length};
    put(out, &h, sizeof(h));
}

// A buffer length: one the driver checks, a small one, or just past what the host accepts.
uint32_t buffer_length(qortest::FuzzReader& in, uint32_t limit) {
    static const uint32_t sizes[] = {0, 4, TRIGMGR_HEADER_SIZE, TRIGMGR_RECORD_SIZE, TRIGMGR_TABLE_SIZE};
    const uint8_t pick = in.byte();
    if (pick >= 240) return limit + 1 + pick % 4;
    return pick < 128 ? sizes[pick % std::size(sizes)] : pick % 64;
}

// Appends one request frame; returns the output length a reply to it may carry.
uint32_t request(std::vector<uint8_t>& out, qortest::FuzzReader& in) {
    static const uint32_t types[] = {kMsgDevRead,  kMsgDevWrite,  kMsgDevIoctl,
                                     kMsgDevIoctl, kMsgDevMapped, kMsgDevSegment};
    const uint8_t pick = in.byte();
    const uint32_t type = pick < 240 ? types[pick % std::size(types)] : in.word();
    const uint32_t limit = type == kMsgDevRead || type == kMsgDevWrite ? kMaxTransfer : kMaxPayload;
    DevIo io{};
    const uint8_t code = in.byte();
    io.code = code < 100 ? IOCTL_TRIGMGR_READ_INFO : code < 200 ? IOCTL_TRIGMGR_WRITE_CHASSIS : in.word();
    io.in_len = buffer_length(in, limit);
    io.out_len = buffer_length(in, limit);
    io.offset = int64_t(in.byte()) - 8;
    // Now and then the flag of data in a shared segment, which this connection never passed.
    io.flags = in.byte() < 16 ? kIoInSegment : 0;
    // The bytes that follow: what the request says it carries, or any small count.
    const uint8_t shape = in.byte();
    uint32_t body = type == kMsgDevRead ? 0 : io.in_len;
    if (type == kMsgDevIoctl && (io.code & 3) == METHOD_IN_DIRECT) body += io.out_len;
    if (shape >= 200 || body > 4096) body = shape % 48;
    frame_head(out, type, uint32_t(sizeof(io) + body));
    put(out, &io, sizeof(io));
    const std::vector<uint8_t> bytes = in.bytes(body);
    put(out, bytes.data(), bytes.size());
    return io.out_len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qortest::fuzz_rig<Rig>();
    qortest::FuzzReader in{data, size};
    std::vector<uint8_t> sent;
    // The open: the driver's device, under any access, or a name that may not be one.
    std::string name = "\\??\\QORTMDRVSYS";
    const uint8_t how = in.byte();
    if (how >= 224) {
        const auto raw = in.bytes(in.byte() % 24);
        name.assign(raw.begin(), raw.end());
    }
    DevOpen op{how & 1 ? 0xC0000000u : in.word(), 0, uint32_t(name.size() + (how % 7 == 6))};
    frame_head(sent, kMsgDevOpen, uint32_t(sizeof(op) + name.size()));
    put(sent, &op, sizeof(op));
    put(sent, name.data(), name.size());
    std::vector<uint32_t> asked;  // per request, the most output its reply may carry
    for (int i = 0; i < 8 && in.n > 1; ++i) asked.push_back(request(sent, in));
    put(sent, in.p, in.n);  // the rest as it is: perhaps a frame cut short

    int fds[2];
    fuzz_check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    std::thread server([fd = fds[1]] { qor::kernel::Host::instance().serve_client(fd, {1, 1, false}); });
    fuzz_check(::write(fds[0], sent.data(), sent.size()) == ssize_t(sent.size()));
    ::shutdown(fds[0], SHUT_WR);
    // Replies until the host closes: the open's first, then one per request served, in order.
    size_t replies = 0;
    for (FrameHeader h; recv_exact(fds[0], &h, sizeof(h)); ++replies) {
        fuzz_check(h.type == kMsgDevReply && h.length >= sizeof(DevReply) && h.length <= kMaxPayload);
        std::vector<uint8_t> payload(h.length);
        fuzz_check(recv_exact(fds[0], payload.data(), payload.size()));
        DevReply r;
        std::memcpy(&r, payload.data(), sizeof(r));
        fuzz_check(h.length == sizeof(r) + r.data_len);
        if (replies == 0) fuzz_check(r.data_len == 0);
        if (replies >= 1 && replies <= asked.size()) fuzz_check(r.data_len <= asked[replies - 1]);
    }
    server.join();  // a host that never ends the connection hangs here: the run times out
    ::close(fds[0]);
    ::close(fds[1]);  // the host only borrows its end
    return 0;
}
