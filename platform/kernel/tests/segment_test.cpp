// Large reads and writes through a handle's shared segment: the data of buffered and direct-I/O
// devices arrive intact, small ones keep to the frames, and the host maps only a segment it can
// trust (sealed against shrinking, of the agreed size, one per connection).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "qorkrnl/host.h"
#include "qorsys/protocol_device.h"
#include "qorsys/segment.h"

namespace qor::kernel::test {
namespace {

using namespace qor::sys;
constexpr uint8_t kSentinel = 0xEF;
constexpr DWORD kStore = 4096;  // the test driver's store

class KernelHostSegment : public HostFixture {};

// Mappings of I/O segments in this process (the client's and, in-process, the host's).
int segment_mappings() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find("qor-io-segment") != std::string::npos;
    return n;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 8));
    return v;
}

TEST_F(KernelHostSegment, LargeReadsAndWritesOfBufferedAndDirectDevicesKeepTheirData) {
    for (const char* path : {"\\\\.\\QorTest", "\\\\?\\QorTestDirect"}) {
        SCOPED_TRACE(path);
        // Below the segment's threshold the frames carry the data: no segment is made.
        int before = segment_mappings();
        HANDLE small = open(path);
        ASSERT_NE(small, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> data = pattern(kStore - 1, 3), out(kStore - 1, kSentinel);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(small, data.data(), DWORD(data.size()), &n, nullptr)) << GetLastError();
        EXPECT_EQ(n, kStore - 1);
        EXPECT_EQ(SetFilePointer(small, 0, nullptr, FILE_BEGIN), 0u);
        ASSERT_TRUE(ReadFile(small, out.data(), DWORD(out.size()), &n, nullptr)) << GetLastError();
        EXPECT_EQ(out, data);
        EXPECT_EQ(segment_mappings(), before);
        CloseHandle(small);

        HANDLE h = open(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        data = pattern(kStore, 11);
        ASSERT_TRUE(WriteFile(h, data.data(), kStore, &n, nullptr)) << GetLastError();
        EXPECT_EQ(n, kStore);
        EXPECT_EQ(segment_mappings(), before + 2);  // this side's and the host's
        // A read the driver fills only in part: the rest of the caller's buffer stays as it was.
        struct Case {
            LONG at;
            DWORD asked, got;
        } cases[] = {{0, kStore, kStore}, {96, kStore, kStore - 96}, {0, kSegmentBytes, kStore}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.at);
            out.assign(c.asked + 16, kSentinel);
            EXPECT_EQ(SetFilePointer(h, c.at, nullptr, FILE_BEGIN), DWORD(c.at));
            ASSERT_TRUE(ReadFile(h, out.data(), c.asked, &n, nullptr)) << GetLastError();
            ASSERT_EQ(n, c.got);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, data.begin() + c.at));
            EXPECT_TRUE(std::all_of(out.begin() + n, out.end(), [](uint8_t b) { return b == kSentinel; }));
        }
        // Past the segment the frames carry it again; the driver takes what its store holds.
        std::vector<uint8_t> big = pattern(kSegmentBytes + 1, 29);
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
        ASSERT_TRUE(WriteFile(h, big.data(), DWORD(big.size()), &n, nullptr)) << GetLastError();
        EXPECT_EQ(n, kStore);
        out.assign(kStore, kSentinel);
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
        ASSERT_TRUE(ReadFile(h, out.data(), kStore, &n, nullptr)) << GetLastError();
        EXPECT_TRUE(std::equal(out.begin(), out.end(), big.begin()));
        CloseHandle(h);
    }
}

// A raw device connection to the host, served on the other end of a socket pair.
class RawConnection {
public:
    RawConnection() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        server_ = std::thread([fd = fds_[1]] { qor::kernel::Host::instance().serve_client(fd, {1, 1, false}); });
    }
    ~RawConnection() {
        ::shutdown(fds_[0], SHUT_WR);
        Frame f;
        while (recv_frame(fds_[0], f)) {
        }
        server_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);  // the host only borrows its end
    }
    int fd() const { return fds_[0]; }
    // Sends a frame and returns its reply's status (and the reply's type and data length).
    int32_t ask(uint32_t type, const void* payload, uint32_t len, int passed = -1, uint32_t* reply_type = nullptr,
                uint32_t* data_len = nullptr) {
        if (!send_frame(fd(), type, payload, len, passed >= 0 ? &passed : nullptr, passed >= 0 ? 1 : 0)) return -1;
        Frame f;
        if (!recv_frame(fd(), f) || f.payload.size() < sizeof(DevReply)) return -1;
        DevReply r;
        std::memcpy(&r, f.payload.data(), sizeof(r));
        if (reply_type) *reply_type = f.type;
        if (data_len) *data_len = r.data_len;
        return r.status;
    }
    int32_t open(const std::string& name) {
        std::vector<uint8_t> p(sizeof(DevOpen) + name.size());
        DevOpen op{0xC0000000u, 0, uint32_t(name.size())};
        std::memcpy(p.data(), &op, sizeof(op));
        std::memcpy(p.data() + sizeof(op), name.data(), name.size());
        return ask(kMsgDevOpen, p.data(), uint32_t(p.size()));
    }
    int32_t offer(int segment_fd, uint32_t length = kSegmentBytes) {
        DevIo io{0, length, 0, 0, 0};
        return ask(kMsgDevSegment, &io, sizeof(io), segment_fd);
    }

private:
    int fds_[2] = {-1, -1};
    std::thread server_;
};

TEST_F(KernelHostSegment, TheHostMapsOnlyASealedSegmentOfTheAgreedSizeOnce) {
    RawConnection c;
    ASSERT_EQ(c.open("\\??\\QorTestDirect"), STATUS_SUCCESS);
    // Unsealed: its maker could shrink it under the host.
    qor::base::UniqueFd loose(::memfd_create("loose", MFD_CLOEXEC));
    ASSERT_TRUE(loose);
    ASSERT_EQ(::ftruncate(loose.get(), kSegmentBytes), 0);
    EXPECT_EQ(c.offer(loose.get()), STATUS_INVALID_PARAMETER);
    // Sealed but smaller than it says; the wrong size; no descriptor at all.
    Segment small = make_segment(kSegmentBytes / 2);
    ASSERT_NE(small.data, nullptr);
    EXPECT_EQ(c.offer(small.fd.get()), STATUS_INVALID_PARAMETER);
    Segment good = make_segment(kSegmentBytes);
    ASSERT_NE(good.data, nullptr);
    EXPECT_EQ(c.offer(good.fd.get(), kSegmentBytes / 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c.offer(-1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c.offer(good.fd.get()), STATUS_SUCCESS);
    EXPECT_EQ(c.offer(make_segment(kSegmentBytes).fd.get()), STATUS_INVALID_DEVICE_STATE);

    // A write and a read whose data lie in the segment.
    std::vector<uint8_t> data = pattern(kStore, 41);
    std::memcpy(good.data, data.data(), kStore);
    DevIo write{0, kStore, 0, kIoInSegment, 0};
    uint32_t type = 0, len = 0;
    EXPECT_EQ(c.ask(kMsgDevWrite, &write, sizeof(write), -1, &type, &len), STATUS_SUCCESS);
    EXPECT_EQ(type, uint32_t(kMsgDevReply));
    std::memset(good.data, 0, kStore);
    DevIo read{0, 0, kStore, kIoInSegment, 0};
    EXPECT_EQ(c.ask(kMsgDevRead, &read, sizeof(read), -1, &type, &len), STATUS_SUCCESS);
    EXPECT_EQ(type, uint32_t(kMsgDevReplyInSegment));
    EXPECT_EQ(len, kStore);
    EXPECT_EQ(std::memcmp(good.data, data.data(), kStore), 0);
    unmap_segment(small.data, small.length);
    unmap_segment(good.data, good.length);
}

TEST_F(KernelHostSegment, ASegmentRequestWithoutASegmentOrBeyondItEndsTheConnection) {
    struct Case {
        bool offered;
        DevIo io;
    } cases[] = {
        {false, {0, 0, kStore, kIoInSegment, 0}},
        {true, {0, 0, kSegmentBytes + 1, kIoInSegment, 0}},
        {true, {0, 0, kStore, 2, 0}},  // a flag the host does not know
    };
    for (const Case& k : cases) {
        RawConnection c;
        ASSERT_EQ(c.open("\\??\\QorTest"), STATUS_SUCCESS);
        Segment s = make_segment(kSegmentBytes);
        ASSERT_NE(s.data, nullptr);
        if (k.offered) {
            ASSERT_EQ(c.offer(s.fd.get()), STATUS_SUCCESS);
        }
        EXPECT_EQ(c.ask(kMsgDevRead, &k.io, sizeof(k.io)), -1);  // no reply: the connection ended
        unmap_segment(s.data, s.length);
    }
}

}  // namespace
}  // namespace qor::kernel::test
