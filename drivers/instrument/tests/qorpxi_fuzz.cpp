// Fuzzes what reaches qorpxi.sys from user mode and does not wait for the instrument: every I/O
// control with any code and buffer lengths, register transfers at any file position and length on
// an instrument with a window and one without, message reads and writes of refused lengths, and
// event writes. The driver runs in an in-process kernel host over a two-instrument machine. A
// reply must never reach past what the caller's buffer holds (canaries after it), a reported byte
// count never exceed the buffer, and the kernel host must report no misuse ("*** " lines).
#include <cstdint>
#include <cstring>
#include <vector>

#include "qorpxi_fuzz_rig.h"

namespace {

using qorpxi_fuzz::kMessageSize;
using qorpxi_fuzz::Rig;
using qortest::fuzz_check;
constexpr uint8_t kCanary = qortest::kFuzzCanary;

const DWORD kCodes[] = {IOCTL_QORPXI_GET_MESSAGE_SIZE, IOCTL_QORPXI_GET_BUS_INFO,   IOCTL_QORPXI_GET_REGISTER_INFO,
                        IOCTL_QORPXI_READ_REGISTER,    IOCTL_QORPXI_WRITE_REGISTER, IOCTL_QORPXI_MAP_BAR,
                        IOCTL_QORPXI_UNMAP_BAR};

using Reader = qortest::FuzzReader;

void control(Rig& r, Reader& in) {
    int bus = 1 + in.byte() % 2, channel = in.byte() % 4;
    uint8_t pick = in.byte();
    DWORD code = pick < 224 ? kCodes[pick % 7] : in.word();
    DWORD in_len = in.byte() % 40, out_len = in.byte() % 40;
    std::vector<uint8_t> output;
    DWORD n = 0;
    const BOOL ok =
        qortest::fuzz_control(r.handles[bus][channel], code, in.bytes(in_len + 1), in_len, out_len, output, &n);
    // A mapping made here is undone at once, so that the next input starts from the same state.
    if (ok && code == IOCTL_QORPXI_MAP_BAR && n == sizeof(QORPXI_MAPPING64)) {
        QORPXI_MAPPING64 m;
        std::memcpy(&m, output.data(), sizeof(m));
        fuzz_check(
            DeviceIoControl(r.handles[bus][channel], IOCTL_QORPXI_UNMAP_BAR, &m.address, 8, nullptr, 0, &n, nullptr));
    }
}

void transfer(Rig& r, Reader& in, bool write) {
    int bus = 1 + in.byte() % 2;
    uint32_t offset = in.word();
    DWORD length = in.byte() % 3 == 0 ? in.word() % 8192 : in.byte() % 24;
    std::vector<uint8_t> buf(length + 16, kCanary);
    LONG high = 0;
    SetFilePointer(r.handles[bus][3], LONG(offset), &high, FILE_BEGIN);
    DWORD n = 0xFFFFFFFF;
    BOOL ok = write ? WriteFile(r.handles[bus][3], buf.data(), length, &n, nullptr)
                    : ReadFile(r.handles[bus][3], buf.data(), length, &n, nullptr);
    for (size_t i = length; i < buf.size(); ++i) fuzz_check(buf[i] == kCanary);
    if (ok) fuzz_check(n <= length);
}

// Lengths the message and event channels refuse at once; never one that would wait.
void refused(Rig& r, Reader& in) {
    int bus = 1 + in.byte() % 2;
    bool event = in.byte() & 1, write = in.byte() & 1;
    uint32_t size = kMessageSize[bus];
    DWORD length = write ? (event ? in.byte() : size + 1 + in.byte()) : in.byte() % size;
    std::vector<uint8_t> buf(length + 16, kCanary);
    HANDLE h = r.handles[bus][event ? 1 : 0];
    DWORD n = 0xFFFFFFFF;
    BOOL ok = write ? WriteFile(h, buf.data(), length, &n, nullptr) : ReadFile(h, buf.data(), length, &n, nullptr);
    fuzz_check(!ok);
    for (size_t i = 0; i < buf.size(); ++i) fuzz_check(buf[i] == kCanary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = qortest::fuzz_rig<Rig>();
    Reader in{data, size};
    for (int op = 0; op < 16 && in.n; ++op) {
        switch (in.byte() % 4) {
        case 0: control(r, in); break;
        case 1: transfer(r, in, false); break;
        case 2: transfer(r, in, true); break;
        default: refused(r, in); break;
        }
    }
    static unsigned runs = 0;
    if (++runs % 512 == 0) fuzz_check(!r.host_complained());
    return 0;
}
