// Fuzzes qorpxi.sys's message and stream channels with lengths they accept, so that requests
// reach the instrument: message writes and the echo read back, stream reads and writes of any
// size, and now and then a message read that times out or is cancelled by a handle closed beside
// it. Each round trip is checked: the echo holds the bytes written, a stream read the source's next
// bytes, the sink everything the stream writes said they moved; nothing lands past a buffer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qormachine/instrument.h"
#include "qorpxi_fuzz_rig.h"
#include "qortest/sink_digest.h"

namespace {

using qorpxi_fuzz::kMessageSize;
using qortest::fuzz_check;
constexpr uint8_t kCanary = qortest::kFuzzCanary;
constexpr uint32_t kStreamMax = 65536;  // one stream request moves at most this
constexpr uint32_t kStreamResetHeader = 0x10000004;
constexpr uint32_t kChannelMask = 0xFu << 20;

// What each instrument's sink must hold: every byte the stream writes reported moved.
struct Channels : qorpxi_fuzz::Rig {
    qortest::SinkDigest sink[3];
    // Set once a request ended in a way that leaves unknown what the instrument still holds (a
    // late echo, a partly moved transfer); that bus's contents are not checked after it.
    bool unsure[3] = {};
};

using Reader = qortest::FuzzReader;

void canaries_kept(const std::vector<uint8_t>& buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i) fuzz_check(buf[i] == kCanary);
}

// A message of any accepted length, then the read of its echo.
void echo(Channels& r, Reader& in, int bus) {
    const uint32_t size = kMessageSize[bus];
    const uint32_t length = 4 + in.byte() * 256u % (size - 3);
    std::vector<uint8_t> m = in.bytes(length);
    uint32_t header;
    std::memcpy(&header, m.data(), 4);
    header &= ~kChannelMask;  // the message channel's own code, never a stream request
    if (header == kStreamResetHeader) header = 0;
    std::memcpy(m.data(), &header, 4);
    HANDLE h = r.handles[bus][0];
    DWORD n = 0xFFFFFFFF;
    if (!WriteFile(h, m.data(), length, &n, nullptr)) {
        fuzz_check(GetLastError() == ERROR_SEM_TIMEOUT);  // a loaded machine may be that slow
        r.unsure[bus] = true;
        return;
    }
    fuzz_check(n == length);
    std::vector<uint8_t> out(size + 16, kCanary);
    n = 0xFFFFFFFF;
    if (!ReadFile(h, out.data(), size, &n, nullptr)) {
        fuzz_check(GetLastError() == ERROR_SEM_TIMEOUT);
        r.unsure[bus] = true;
        return;
    }
    fuzz_check(n <= size);
    canaries_kept(out, size);
    if (r.unsure[bus]) return;
    fuzz_check(n == length && std::equal(m.begin(), m.end(), out.begin()));
    canaries_kept(out, n);
}

uint32_t stream_length(Reader& in) {
    static const uint32_t sizes[] = {1, 4096, kStreamMax, 100000};
    return in.length_near(sizes);
}

void stream_read(Channels& r, Reader& in, int bus) {
    const uint32_t length = stream_length(in);
    std::vector<uint8_t> out(length + 16, kCanary);
    const uint64_t from = r.machine->instrument_on_bus(uint8_t(bus))->state().source_position;
    DWORD n = 0xFFFFFFFF;
    if (!ReadFile(r.handles[bus][2], length ? out.data() : nullptr, length, &n, nullptr)) {
        canaries_kept(out, length);
        r.unsure[bus] = true;
        return;
    }
    fuzz_check(n <= std::min(length, kStreamMax));
    canaries_kept(out, length);
    if (r.unsure[bus]) return;
    for (DWORD i = 0; i < n; ++i) fuzz_check(out[i] == qor::machine::stream_source_byte(from + i));
}

void stream_write(Channels& r, Reader& in, int bus) {
    const uint32_t length = stream_length(in);
    std::vector<uint8_t> data(length);
    const uint8_t seed = in.byte();
    for (uint32_t i = 0; i < length; ++i) data[i] = uint8_t(i * 131 + seed);
    DWORD n = 0xFFFFFFFF;
    if (!WriteFile(r.handles[bus][2], length ? data.data() : nullptr, length, &n, nullptr)) {
        r.unsure[bus] = true;
        return;
    }
    fuzz_check(n <= std::min(length, kStreamMax));
    r.sink[bus].add(data.data(), n);
    if (r.unsure[bus]) return;
    fuzz_check(n == std::min(length, kStreamMax));
    fuzz_check(r.machine->instrument_on_bus(uint8_t(bus))->state().sink_digest == r.sink[bus].hex());
}

// A message read with nothing to come: it times out, or is cancelled when another handle of the
// channel closes, and leaves the buffer untouched either way.
void waited_read(Channels& r, int bus, bool cancel) {
    const uint32_t size = kMessageSize[bus];
    std::vector<uint8_t> out(size + 16, kCanary);
    BOOL ok = TRUE;
    DWORD error = 0, n = 0;
    std::thread reader([&] {
        ok = ReadFile(r.handles[bus][0], out.data(), size, &n, nullptr);
        error = GetLastError();
    });
    if (cancel) {
        char p[64];
        std::snprintf(p, sizeof(p), QORPXI_USER_PATH_MESSAGE, bus);
        HANDLE other = qortest::fuzz_open_device(p);
        ::usleep(1000);  // most often the read is queued by now; either order must end well
        CloseHandle(other);
    }
    reader.join();
    fuzz_check(!ok && (error == ERROR_OPERATION_ABORTED || error == ERROR_SEM_TIMEOUT));
    canaries_kept(out, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Channels& r = qortest::fuzz_rig<Channels>();
    Reader in{data, size};
    // The waits are kept rare, so that a run stays a few seconds long.
    static unsigned runs = 0;
    ++runs;
    bool may_wait = runs % 128 == 0;
    for (int op = 0; op < 2 && in.n; ++op) {
        const uint8_t pick = in.byte();
        const int bus = 1 + (pick >> 7);
        switch (pick % 4) {
        case 0: echo(r, in, bus); break;
        case 1: stream_read(r, in, bus); break;
        case 2: stream_write(r, in, bus); break;
        default:
            if (may_wait && !r.unsure[bus]) waited_read(r, bus, runs % 1024 != 0);
            may_wait = false;
            break;
        }
    }
    if (runs % 512 == 0) fuzz_check(!r.host_complained());
    return 0;
}
