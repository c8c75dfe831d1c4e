// The message, event and stream channels through ReadFile and WriteFile against the instrument
// model: the echo, stored messages and events, the size rules, the 6-second timers (the kernel
// clock runs 100 times faster), a mute instrument, the stream through the DMA buffer, the stream
// reset, closing a handle, and sleep.

#include <atomic>
#include <functional>
#include <thread>

#include "qorpxi_fixture.h"
#include "qorsys/protocol_device.h"
#include "qortest/sink_digest.h"

namespace {

using namespace qorpxi_test;

constexpr uint32_t kMessageSize = 256;  // instrument 1: a 264-byte mailbox

// A request that may pend, on a thread of its own.
struct Pending {
    std::thread thread;
    std::atomic<bool> done{false};
    BOOL ok = FALSE;
    DWORD error = 0, bytes = 0;
    std::vector<uint8_t> buffer;

    void read(HANDLE h, size_t length) {
        buffer.assign(length, kSentinel);
        thread = std::thread([this, h] {
            ok = ReadFile(h, buffer.data(), DWORD(buffer.size()), &bytes, nullptr);
            error = ok ? 0 : GetLastError();
            done = true;
        });
    }
    void write(HANDLE h, std::vector<uint8_t> data) {
        buffer = std::move(data);
        thread = std::thread([this, h] {
            ok = WriteFile(h, buffer.data(), DWORD(buffer.size()), &bytes, nullptr);
            error = ok ? 0 : GetLastError();
            done = true;
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~Pending() { join(); }
};

std::vector<uint8_t> message(uint32_t header, size_t length) {
    std::vector<uint8_t> m(length);
    for (size_t i = 0; i < length; ++i) m[i] = uint8_t(i * 7 + 1);
    std::memcpy(m.data(), &header, 4);
    return m;
}

uint32_t header_of(const std::vector<uint8_t>& m) {
    uint32_t h = 0;
    std::memcpy(&h, m.data(), 4);
    return h;
}

class Channels : public Qorpxi {
protected:
    HANDLE channel(const char* format, int bus = 1) {
        HANDLE h = open(path(format, bus));
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << format;
        return h;
    }
    size_t debug_count(const std::string& text) const {
        std::string log = debug_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

// ---- Message channel ----

TEST_F(Channels, AWriteIsEchoedToAReadIssuedBefore) {
    boot();
    HANDLE h = channel(QORPXI_USER_PATH_MESSAGE);
    HANDLE reader = channel(QORPXI_USER_PATH_MESSAGE);  // a synchronous handle serves one request at a time
    Pending read;
    read.read(reader, kMessageSize + 8);
    ::usleep(20000);  // the read is most likely queued by now; either order must work
    std::vector<uint8_t> m = message(0x00000123, 40);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, m.data(), DWORD(m.size()), &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 40u);
    read.join();
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.bytes, 40u);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), read.buffer.begin()));
    for (size_t i = 40; i < read.buffer.size(); ++i) ASSERT_EQ(read.buffer[i], kSentinel) << i;
    auto last = instrument(1)->state().last_messages;
    ASSERT_GE(last.size(), 2u);
    EXPECT_TRUE(last[last.size() - 2].from_host);
    EXPECT_EQ(last[last.size() - 2].bytes, m);
}

TEST_F(Channels, AReadAfterTheMessageArrivedGetsItAtOnce) {
    boot();
    HANDLE h = channel(QORPXI_USER_PATH_MESSAGE);
    ASSERT_TRUE(mailbox_quiet());
    instrument(1)->send_message(message(0x00000777, 12));
    ASSERT_TRUE(mailbox_quiet());
    std::vector<uint8_t> out(kMessageSize, kSentinel);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, out.data(), kMessageSize, &n, nullptr)) << GetLastError();
    ASSERT_EQ(n, 12u);
    EXPECT_EQ(header_of(out), 0x00000777u);
    EXPECT_EQ(out[12], kSentinel);
}

TEST_F(Channels, TheMessageSizeBoundsReadsAndWrites) {
    boot();
    HANDLE h = channel(QORPXI_USER_PATH_MESSAGE);
    struct Case {
        bool write;
        uint32_t length;
        DWORD error;  // 0: succeeds
    } cases[] = {{false, kMessageSize - 1, ERROR_INSUFFICIENT_BUFFER},
                 {true, kMessageSize + 1, ERROR_MORE_DATA},
                 {true, kMessageSize, 0},
                 {false, kMessageSize, 0}};  // reads the echo of the write before it
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.write ? "write " : "read ") + std::to_string(c.length));
        std::vector<uint8_t> buf = c.write ? message(0x00000042, c.length) : std::vector<uint8_t>(c.length, kSentinel);
        DWORD n = 0xdeadbeef;
        BOOL ok =
            c.write ? WriteFile(h, buf.data(), c.length, &n, nullptr) : ReadFile(h, buf.data(), c.length, &n, nullptr);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            if (!c.write) {
                for (uint8_t b : buf) ASSERT_EQ(b, kSentinel);
            }
        } else {
            ASSERT_TRUE(ok) << GetLastError();
            EXPECT_EQ(n, c.length);
            if (!c.write) {
                EXPECT_EQ(buf, message(0x00000042, c.length));
            }
        }
    }
    std::string log = debug_log();
    EXPECT_NE(log.find(" len 255 < max 256\n"), std::string::npos) << log;
    EXPECT_NE(log.find("QORPXI QORPXI_Read:986: returning status c0000023\n"), std::string::npos);
    EXPECT_NE(log.find(" len 257 > max 256\n"), std::string::npos);
    EXPECT_NE(log.find("QORPXI QORPXI_Write:1071: returning status 80000005\n"), std::string::npos);
    // The entries reach the event log after the requests complete.
    auto refused = [&] {
        size_t n = 0;
        for (auto& r : events())
            if ((r.event_id == 0xC0000023u && r.major_function == 3) ||
                (r.event_id == 0x80000005u && r.major_function == 4))
                ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return refused() >= 2; }));
    EXPECT_EQ(refused(), 2u);
}

TEST_F(Channels, OfTwoQueuedReadsOnlyTheOldestTimesOut) {
    boot();
    HANDLE h = channel(QORPXI_USER_PATH_MESSAGE);
    HANDLE h2 = channel(QORPXI_USER_PATH_MESSAGE);
    Pending first, second;
    first.read(h, kMessageSize);
    ::usleep(5000);
    second.read(h2, kMessageSize);
    // Under load the second read's thread can reach the driver first; the oldest is then the
    // second, so wait for whichever ends rather than for a fixed one (which would wait for ever).
    for (int ms = 0; ms < 5000 && !first.done && !second.done; ++ms) ::usleep(1000);
    if (!first.done && !second.done) {
        CloseHandle(h);  // cancels both, so the threads can be joined
        CloseHandle(h2);
        FAIL() << "neither queued read timed out";
    }
    Pending& oldest = first.done ? first : second;
    Pending& newest = first.done ? second : first;
    EXPECT_FALSE(oldest.ok);
    EXPECT_EQ(oldest.error, DWORD(ERROR_SEM_TIMEOUT));
    // The newest waits on without a timer: it outlives several more time-outs.
    ::usleep(200000);
    EXPECT_FALSE(newest.done);
    EXPECT_EQ(debug_count("QORPXI reader_dpc: timeout! slot 3 Irp "), 1u);
    instrument(1)->send_message(message(0x00000555, 8));
    newest.join();
    ASSERT_TRUE(newest.ok) << newest.error;
    EXPECT_EQ(newest.bytes, 8u);
    EXPECT_EQ(header_of(newest.buffer), 0x00000555u);
}

TEST_F(Channels, AMuteInstrumentTimesTheWriteOutAndTheWorkerLogs) {
    boot();
    HANDLE h = channel(QORPXI_USER_PATH_MESSAGE);
    ASSERT_TRUE(mailbox_quiet());
    instrument(1)->set_mute(true);
    std::vector<uint8_t> m = message(0x00000001, 16);
    DWORD n = 0xdeadbeef;
    EXPECT_FALSE(WriteFile(h, m.data(), 16, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(
        count_events(0xCFFF000Eu,
                     "Slot 3: Timeout in StartRequest (current response is 0: Idle, expecting 1: Async or 2: Request)"),
        1u);
    EXPECT_EQ(debug_count("QORPXI writer_dpc: timeout! slot 3 Irp "), 1u);
    // The mailbox is idle again and serves once the instrument answers.
    EXPECT_EQ(instrument(1)->state().host_word, 0u);
    instrument(1)->set_mute(false);
    ASSERT_TRUE(WriteFile(h, m.data(), 16, &n, nullptr)) << GetLastError();
    std::vector<uint8_t> out(kMessageSize);
    ASSERT_TRUE(ReadFile(h, out.data(), kMessageSize, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 16u);
}

// ---- Event channel ----

TEST_F(Channels, EventsAreStoredUntilRead) {
    boot();
    ASSERT_TRUE(mailbox_quiet(2));
    instrument(2)->send_event(message(0x00000010, 20));
    instrument(2)->send_event(message(0x00000011, 24));
    ASSERT_TRUE(mailbox_quiet(2));
    HANDLE h = channel(QORPXI_USER_PATH_EVENT, 2);
    std::vector<uint8_t> out(512, kSentinel);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, out.data(), 512, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(header_of(out), 0x00F00010u);  // channel code 15
    ASSERT_TRUE(ReadFile(h, out.data(), 512, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 24u);
    EXPECT_EQ(header_of(out), 0x00F00011u);
    // Events never reach the message channel, and writes are refused.
    EXPECT_FALSE(WriteFile(h, out.data(), 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(count_events(0xCFFF000Eu, "QORPXI_Write: write events not supported"), 1u);
}

// ---- Stream channel ----

TEST_F(Channels, AStreamReadAsksForAtMost64KiBAndGetsNoMoreThanItAsked) {
    boot();
    HANDLE h = channel(QORPXI_USER_PATH_STREAM);
    instrument(1)->set_short_count(70000);
    std::vector<uint8_t> out(100000, kSentinel);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, out.data(), 100000, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 65536u);
    for (uint32_t i = 0; i < 65536; ++i) ASSERT_EQ(out[i], qor::machine::stream_source_byte(i)) << i;
    for (uint32_t i = 65536; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << i;
    // What the driver asked for: the read request message with the common buffer and 65,536.
    bool asked = false;
    for (auto& m : instrument(1)->state().last_messages) {
        if (!m.from_host || m.bytes.size() != 36) continue;
        uint32_t w[9];
        std::memcpy(w, m.bytes.data(), 36);
        asked = w[0] == 0x06100006u && w[1] == 36 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0 && w[8] == 65536;
    }
    EXPECT_TRUE(asked);
}

TEST_F(Channels, AReadyReportWithNoReadQueuedStartsTheNextReadAtOnce) {
    boot();
    // The instrument reported ready at start, with nothing queued: the flag is kept.
    ASSERT_TRUE(mailbox_quiet());
    HANDLE h = channel(QORPXI_USER_PATH_STREAM);
    for (uint32_t round = 0; round < 3; ++round) {
        std::vector<uint8_t> out(1000);
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, out.data(), 1000, &n, nullptr)) << GetLastError();
        ASSERT_EQ(n, 1000u);
        EXPECT_EQ(out[0], qor::machine::stream_source_byte(round * 1000));
        ASSERT_TRUE(mailbox_quiet());
    }
}

TEST_F(Channels, StreamWritesArriveIntactAtTheSink) {
    boot();
    HANDLE h = channel(QORPXI_USER_PATH_STREAM);
    std::vector<uint8_t> data(150000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 131) ^ (i >> 9));
    size_t sent = 0;
    while (sent < data.size()) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, data.data() + sent, DWORD(data.size() - sent), &n, nullptr)) << GetLastError();
        ASSERT_EQ(n, std::min<size_t>(65536, data.size() - sent));
        sent += n;
    }
    auto s = instrument(1)->state();
    EXPECT_EQ(s.sink_bytes, data.size());
    EXPECT_EQ(s.sink_digest, qortest::SinkDigest::of(data));
}

// Sizes on both sides of the shared segment's limits (the frames carry the smallest and the
// largest): every read gets the source's next bytes and nothing past them, every write reaches
// the sink whole.
TEST_F(Channels, StreamDataCrossIntactAtSizesAroundTheSharedSegment) {
    boot();
    HANDLE h = channel(QORPXI_USER_PATH_STREAM);
    constexpr uint32_t kMin = qor::sys::kSegmentMinTransfer, kSegment = qor::sys::kSegmentBytes;
    const uint32_t sizes[] = {kMin - 1, kMin, 65535, 65536, 65537, kSegment, kSegment + 1};
    uint64_t position = 0;
    qortest::SinkDigest sent;
    uint64_t sent_bytes = 0;
    for (uint32_t size : sizes) {
        SCOPED_TRACE(size);
        const uint32_t moved = std::min<uint32_t>(size, 65536);
        std::vector<uint8_t> out(size + 64, kSentinel);
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h, out.data(), size, &n, nullptr)) << GetLastError();
        ASSERT_EQ(n, moved);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], qor::machine::stream_source_byte(position + i)) << i;
        for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << i;
        position += n;
        std::vector<uint8_t> data(size);
        for (uint32_t i = 0; i < size; ++i) data[i] = uint8_t((i * 131) ^ (size >> 3) ^ (i >> 11));
        ASSERT_TRUE(WriteFile(h, data.data(), size, &n, nullptr)) << GetLastError();
        ASSERT_EQ(n, moved);
        sent.add(data.data(), n);
        sent_bytes += n;
    }
    auto s = instrument(1)->state();
    EXPECT_EQ(s.source_position, position);
    EXPECT_EQ(s.sink_bytes, sent_bytes);
    EXPECT_EQ(s.sink_digest, sent.hex());
}

// Two threads, each with its own handle, read and write the stream at once through their own
// segments: nothing crosses from one handle to the other, nothing is lost or doubled.
TEST_F(Channels, TwoThreadsStreamingOnTwoHandlesKeepTheirOwnData) {
    boot();
    HANDLE reader = channel(QORPXI_USER_PATH_STREAM), writer = channel(QORPXI_USER_PATH_STREAM);
    constexpr int kRounds = 40;
    std::vector<std::vector<uint8_t>> writes(kRounds, std::vector<uint8_t>(65536));
    for (int r = 0; r < kRounds; ++r)
        for (size_t i = 0; i < 65536; ++i) writes[r][i] = uint8_t(i * 17 + r * 5 + (i >> 10));
    std::atomic<int> bad_reads{0}, bad_writes{0};
    std::thread reading([&] {
        uint64_t position = 0;
        std::vector<uint8_t> out(65536);
        for (int r = 0; r < kRounds; ++r) {
            DWORD n = 0;
            std::fill(out.begin(), out.end(), kSentinel);
            if (!ReadFile(reader, out.data(), 65536, &n, nullptr) || n != 65536) {
                ++bad_reads;
                continue;
            }
            for (uint32_t i = 0; i < n; ++i) {
                if (out[i] != qor::machine::stream_source_byte(position + i)) {
                    ++bad_reads;
                    break;
                }
            }
            position += n;
        }
    });
    std::thread writing([&] {
        for (int r = 0; r < kRounds; ++r) {
            DWORD n = 0;
            if (!WriteFile(writer, writes[r].data(), 65536, &n, nullptr) || n != 65536) ++bad_writes;
        }
    });
    reading.join();
    writing.join();
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(bad_writes, 0);
    qortest::SinkDigest sent;
    for (auto& w : writes) sent.add(w.data(), w.size());
    auto s = instrument(1)->state();
    EXPECT_EQ(s.source_position, uint64_t(kRounds) * 65536);
    EXPECT_EQ(s.sink_digest, sent.hex());
}

// A stream read that the instrument never answers stays in progress; `queued` more wait behind it.
class StuckStream : public Channels {
protected:
    // `also` issues the test's other requests at once: the worker's 5-second wait that follows
    // gives them time to reach the driver (whichever stream request comes first is in progress).
    void stick(HANDLE h, Pending& in_progress, const std::function<void()>& also = nullptr) {
        ASSERT_TRUE(mailbox_quiet());
        instrument(1)->set_mute(true);
        in_progress.read(h, 4096);
        if (also) also();
        ASSERT_TRUE(eventually([&] {
            return count_events(0xCFFF000Eu,
                                "Slot 3: Timeout in StartRequest (current response is 0: Idle, expecting 1: Async or "
                                "2: Request)") >= 1;
        }));
        instrument(1)->set_mute(false);
    }
};

TEST_F(StuckStream, TheResetHeaderCancelsEveryStreamRequestAndIsStillDelivered) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    HANDLE messages = channel(QORPXI_USER_PATH_MESSAGE);
    Pending in_progress, queued_read, queued_write;
    HANDLE s2 = channel(QORPXI_USER_PATH_STREAM), s3 = channel(QORPXI_USER_PATH_STREAM);
    stick(stream, in_progress, [&] {
        queued_read.read(s2, 100);
        queued_write.write(s3, std::vector<uint8_t>(100, 1));
    });
    // The instrument echoes the reset header back on the message channel.
    std::vector<uint8_t> reset = message(0x10000004, 8);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(messages, reset.data(), 8, &n, nullptr)) << GetLastError();
    for (Pending* p : {&in_progress, &queued_read, &queued_write}) {
        p->join();
        EXPECT_FALSE(p->ok);
        EXPECT_EQ(p->error, DWORD(ERROR_OPERATION_ABORTED));
    }
    std::vector<uint8_t> out(kMessageSize);
    ASSERT_TRUE(ReadFile(messages, out.data(), kMessageSize, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(header_of(out), 0x10000004u);
    // The entry reaches the event log after the requests complete. It names the request that was
    // in progress: the first stream request to reach the driver, a read or a write.
    auto entries = [&] {
        size_t n = 0;
        for (auto& r : events())
            if (r.event_id == 0xCFFF000Bu && r.strings.empty() && r.final_status == 0xC0000120u &&
                (r.major_function == 3 || r.major_function == 4))
                ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return entries() >= 1; }));
    EXPECT_EQ(entries(), 1u);
    // The stream serves again once the instrument reports ready.
    instrument(1)->report_ready(true, false);
    std::vector<uint8_t> data(10);
    ASSERT_TRUE(ReadFile(stream, data.data(), 10, &n, nullptr)) << GetLastError();
    EXPECT_EQ(data[0], qor::machine::stream_source_byte(0));  // the source restarted too
}

TEST_F(StuckStream, ClosingAHandleCancelsTheWholeChannel) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    HANDLE other = channel(QORPXI_USER_PATH_STREAM);
    HANDLE messages = channel(QORPXI_USER_PATH_MESSAGE);
    HANDLE messages2 = channel(QORPXI_USER_PATH_MESSAGE);
    Pending in_progress, queued, message_read, message_read2;
    stick(stream, in_progress, [&] {
        queued.read(other, 100);
        message_read.read(messages, kMessageSize);
    });
    message_read2.read(messages2, kMessageSize);
    ::usleep(20000);
    close(channel(QORPXI_USER_PATH_STREAM));
    in_progress.join();
    queued.join();
    EXPECT_EQ(in_progress.error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(queued.error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_NE(debug_log().find("QORPXI clean_stream: slot 3, Woah!! We have an IRP (0x"), std::string::npos);
    close(channel(QORPXI_USER_PATH_MESSAGE));
    message_read.join();
    message_read2.join();
    // Each read may have timed out first (a newly queued read restarts the timer); none succeeds.
    for (Pending* p : {&message_read, &message_read2}) {
        EXPECT_FALSE(p->ok);
        EXPECT_TRUE(p->error == ERROR_OPERATION_ABORTED || p->error == ERROR_SEM_TIMEOUT) << p->error;
    }
}

TEST_F(StuckStream, ClosingAMessageHandleLeavesTheStreamRequestQueued) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    Pending in_progress;
    stick(stream, in_progress);
    // Its stream request message still waits to be sent; a message handle's cleanup leaves it.
    close(channel(QORPXI_USER_PATH_MESSAGE));
    HANDLE messages = channel(QORPXI_USER_PATH_MESSAGE);
    std::vector<uint8_t> m = message(0x00000099, 8);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(messages, m.data(), 8, &n, nullptr)) << GetLastError();
    bool served = eventually([&] { return in_progress.done.load(); });
    if (!served) close(stream);  // stranded: cancel it so that the test ends
    in_progress.join();
    ASSERT_TRUE(served);
    ASSERT_TRUE(in_progress.ok) << in_progress.error;
    EXPECT_EQ(in_progress.bytes, 4096u);
}

TEST_F(StuckStream, SleepCancelsEverythingAndWakeResumes) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    HANDLE events_h = channel(QORPXI_USER_PATH_EVENT);
    HANDLE messages = channel(QORPXI_USER_PATH_MESSAGE);
    Pending in_progress, queued, event_read, message_read;
    HANDLE s2 = channel(QORPXI_USER_PATH_STREAM);
    stick(stream, in_progress, [&] {
        queued.write(s2, std::vector<uint8_t>(64, 2));
        event_read.read(events_h, kMessageSize);
        message_read.read(messages, kMessageSize);
    });
    ASSERT_EQ(qor::kernel::pnp::set_system_power(4), 0);
    for (Pending* p : {&in_progress, &queued, &event_read}) {
        p->join();
        EXPECT_FALSE(p->ok);
        EXPECT_EQ(p->error, DWORD(ERROR_OPERATION_ABORTED));
    }
    message_read.join();
    EXPECT_FALSE(message_read.ok);
    ASSERT_EQ(qor::kernel::pnp::set_system_power(1), 0);
    // Awake: the instrument reports ready again and every channel serves.
    std::vector<uint8_t> m = message(0x00000321, 12), out(kMessageSize);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(messages, m.data(), 12, &n, nullptr)) << GetLastError();
    ASSERT_TRUE(ReadFile(messages, out.data(), kMessageSize, &n, nullptr)) << GetLastError();
    EXPECT_EQ(header_of(out), 0x00000321u);
    ASSERT_TRUE(ReadFile(stream, out.data(), 16, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 16u);
}

// The stream serves again after each of the ways a transfer used to leave it stuck: a stream
// request stranded by a mute instrument, a close while the instrument is slow to take the request
// or to answer it, and two clients opening, reading, writing and closing side by side.
class StreamRecovery : public StuckStream {
protected:
    // A read of `length` on `h` that must complete; a stall is ended by closing a stream handle
    // (which cancels the whole channel) so that the test ends, and reported.
    bool served(HANDLE h, DWORD length, DWORD* n) {
        Pending p;
        p.read(h, length);
        bool done = eventually([&] { return p.done.load(); });
        if (!done) close(channel(QORPXI_USER_PATH_STREAM));
        p.join();
        *n = p.bytes;
        return done && p.ok;
    }
    // A 4096-byte read on `h` against a slow instrument, cancelled by a close once the host word
    // reads `host_word`: 0x02000000 while the worker still asks for the mailbox, 0x03000024 once
    // the stream request message (36 bytes) sits in it.
    void cancel_slow_read(HANDLE h, uint32_t host_word) {
        ASSERT_TRUE(mailbox_quiet());
        instrument(1)->set_slow(3000000000ull);
        Pending cancelled;
        cancelled.read(h, 4096);
        ASSERT_TRUE(eventually([&] { return instrument(1)->state().host_word == host_word; }));
        close(channel(QORPXI_USER_PATH_STREAM));
        cancelled.join();
        EXPECT_EQ(cancelled.error, DWORD(ERROR_OPERATION_ABORTED));
    }
};

TEST_F(StreamRecovery, AStreamRequestStrandedByAMuteInstrumentIsSentWhenTheNextOneArrives) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    HANDLE other = channel(QORPXI_USER_PATH_STREAM);
    Pending stranded;
    stick(stream, stranded);
    DWORD n = 0;
    EXPECT_TRUE(served(other, 100, &n));
    stranded.join();
    EXPECT_TRUE(stranded.ok) << stranded.error;
    EXPECT_EQ(stranded.bytes, 4096u);
    EXPECT_EQ(n, 100u);
}

TEST_F(StreamRecovery, AClosedTransferTheSlowInstrumentHadNotTakenLeavesItReady) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    // The worker asks for the mailbox; the slow instrument has not granted it yet.
    cancel_slow_read(stream, 0x02000000u);
    DWORD n = 0;
    EXPECT_TRUE(served(stream, 1000, &n));
    EXPECT_EQ(n, 1000u);
}

TEST_F(StreamRecovery, TheLateAnswerOfAClosedTransferCompletesNoOtherRequest) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    HANDLE writer = channel(QORPXI_USER_PATH_STREAM);
    cancel_slow_read(stream, 0x03000024u);
    // The instrument still answers the read; the write waits for its own transfer.
    std::vector<uint8_t> data(100, 0x5A);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(writer, data.data(), 100, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(instrument(1)->state().sink_bytes, 100u);
    instrument(1)->set_slow(0);
    EXPECT_TRUE(served(stream, 1000, &n));
}

// A read cancelled while the slow instrument holds its request: the instrument still moves that
// transfer's data later, and they reach neither the cancelled buffer nor the next read of the
// same handle, whose shared segment the cancelled request had used.
TEST_F(StreamRecovery, ACancelledReadsLateDataReachNeitherItsBufferNorTheNextRead) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    ASSERT_TRUE(mailbox_quiet());
    instrument(1)->set_slow(3000000000ull);
    Pending cancelled;
    cancelled.read(stream, 8192);
    ASSERT_TRUE(eventually([&] { return instrument(1)->state().host_word == 0x03000024u; }));
    close(channel(QORPXI_USER_PATH_STREAM));
    cancelled.join();
    EXPECT_EQ(cancelled.error, DWORD(ERROR_OPERATION_ABORTED));
    // The next read is in flight before the late answer moves the cancelled transfer's bytes.
    Pending next;
    next.read(stream, 8192);
    ASSERT_TRUE(eventually([&] { return instrument(1)->state().source_position >= 8192; }));
    instrument(1)->set_slow(0);
    ASSERT_TRUE(eventually([&] { return next.done.load(); }));
    next.join();
    ASSERT_TRUE(next.ok) << next.error;
    ASSERT_EQ(next.bytes, 8192u);
    for (uint32_t i = 0; i < 8192; ++i) {
        ASSERT_EQ(cancelled.buffer[i], kSentinel) << i;
        ASSERT_EQ(next.buffer[i], qor::machine::stream_source_byte(8192 + i)) << i;
    }
}

TEST_F(StreamRecovery, AStreamRequestTheInstrumentNeverAnswersTimesOut) {
    boot();
    ASSERT_TRUE(mailbox_quiet());
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    HANDLE messages = channel(QORPXI_USER_PATH_MESSAGE);
    instrument(1)->set_slow(3000000000ull);
    Pending lost;
    lost.read(stream, 4096);
    // Muted while it grants the mailbox: the request message that follows is never answered.
    ASSERT_TRUE(eventually([&] { return instrument(1)->state().host_word == 0x02000000u; }));
    instrument(1)->set_mute(true);
    bool ended = eventually([&] { return lost.done.load(); });
    instrument(1)->set_mute(false);
    instrument(1)->set_slow(0);
    if (!ended) close(channel(QORPXI_USER_PATH_STREAM));
    lost.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.error, DWORD(ERROR_SEM_TIMEOUT));
    for (size_t i = 0; i < lost.buffer.size(); ++i) ASSERT_EQ(lost.buffer[i], kSentinel) << i;
    // A message brings the instrument's mailbox back to idle; the stream serves again.
    std::vector<uint8_t> m = message(0x00000042, 8), out(kMessageSize);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(messages, m.data(), 8, &n, nullptr)) << GetLastError();
    ASSERT_TRUE(ReadFile(messages, out.data(), kMessageSize, &n, nullptr)) << GetLastError();
    EXPECT_TRUE(served(stream, 1000, &n));
    EXPECT_EQ(n, 1000u);
    // The same handle's next large read (through the segment the lost one had) gets its own bytes.
    std::vector<uint8_t> next(65536, kSentinel);
    ASSERT_TRUE(ReadFile(stream, next.data(), 65536, &n, nullptr)) << GetLastError();
    ASSERT_EQ(n, 65536u);
    const uint64_t from = instrument(1)->state().source_position - 65536;
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(next[i], qor::machine::stream_source_byte(from + i)) << i;
}

TEST_F(StreamRecovery, TwoClientsOpeningReadingWritingAndClosingNeverStallTheStream) {
    boot();
    ASSERT_TRUE(mailbox_quiet());
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0}, stalls{0};
    auto client = [&] {
        for (int round = 0; round < 40 && !stop; ++round) {
            HANDLE h = CreateFileA(path(QORPXI_USER_PATH_STREAM, 1).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) continue;
            std::vector<uint8_t> buf(4096, 1);
            DWORD n = 0;
            // Either completes or is cancelled by the other client's close.
            if (!ReadFile(h, buf.data(), 4096, &n, nullptr) && GetLastError() != ERROR_OPERATION_ABORTED) ++stalls;
            if (!WriteFile(h, buf.data(), 4096, &n, nullptr) && GetLastError() != ERROR_OPERATION_ABORTED) ++stalls;
            CloseHandle(h);
        }
        ++finished;
    };
    std::thread a(client), b(client);
    bool done = eventually([&] { return finished == 2; }, std::chrono::seconds(20));
    // A stalled stream is unblocked by closes, so that the test ends.
    stop = true;
    while (finished < 2) {
        close(channel(QORPXI_USER_PATH_STREAM));
        ::usleep(10000);
    }
    a.join();
    b.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(stalls, 0);
    HANDLE h = channel(QORPXI_USER_PATH_STREAM);
    DWORD n = 0;
    EXPECT_TRUE(served(h, 1000, &n));
    EXPECT_EQ(n, 1000u);
}

// ---- Requests above the frame size ----

// A read or write larger than one wire frame still reaches the driver, whose rules answer it; one
// larger than the platform carries fails with ERROR_NOT_ENOUGH_MEMORY. The handle works on.
TEST_F(Channels, RequestsAbove16MiBGetTheDriversAnswerAndTheHandleWorksOn) {
    boot();
    HANDLE stream = channel(QORPXI_USER_PATH_STREAM);
    HANDLE messages = channel(QORPXI_USER_PATH_MESSAGE);
    constexpr DWORD kLarge = 17u << 20;
    std::vector<uint8_t> big(kLarge, kSentinel);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(stream, big.data(), kLarge, &n, nullptr)) << GetLastError();
    ASSERT_EQ(n, 65536u);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(big[i], qor::machine::stream_source_byte(i)) << i;
    EXPECT_EQ(big[n], kSentinel);
    ASSERT_TRUE(WriteFile(stream, big.data(), kLarge, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(instrument(1)->state().sink_bytes, 65536u);
    // A message write that large breaks the message size rule; a read that large gets one message.
    EXPECT_FALSE(WriteFile(messages, big.data(), kLarge, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    std::vector<uint8_t> m = message(0x00000055, 12);
    ASSERT_TRUE(WriteFile(messages, m.data(), 12, &n, nullptr)) << GetLastError();
    ASSERT_TRUE(ReadFile(messages, big.data(), kLarge, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(header_of(big), 0x00000055u);
    // Beyond what the platform carries: refused before anything is sent (the buffer is never
    // touched), and the handles serve on.
    constexpr DWORD kHuge = 0xFFFFF000u;
    std::unique_ptr<uint8_t[]> huge(new uint8_t[kHuge]);
    EXPECT_FALSE(ReadFile(stream, huge.get(), kHuge, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(WriteFile(stream, huge.get(), kHuge, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    ASSERT_TRUE(ReadFile(stream, big.data(), 1000, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 1000u);
    ASSERT_TRUE(WriteFile(messages, m.data(), 12, &n, nullptr)) << GetLastError();
    ASSERT_TRUE(ReadFile(messages, big.data(), kMessageSize, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 12u);
}

// ---- Instruments of two message sizes ----

// The instrument sends a message as long as its data area; a read of exactly that size gets it
// whole.
void expect_full_message(Channels& t, HANDLE h, qor::machine::Instrument* in, uint32_t size, uint32_t tag) {
    std::vector<uint8_t> m(size);
    for (uint32_t i = 0; i < size; ++i) m[i] = uint8_t(i ^ tag);
    std::memcpy(m.data(), &tag, 4);
    in->send_message(m);
    std::vector<uint8_t> out(size + 8, kSentinel);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, out.data(), size, &n, nullptr)) << GetLastError();
    ASSERT_EQ(n, size);
    m[0] = uint8_t(tag);  // the model sets the channel code (0) in the header
    for (uint32_t i = 4; i < size; ++i) ASSERT_EQ(out[i], m[i]) << i;
    for (uint32_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << i;
    (void)t;
}

struct Order {
    const char* name;
    bool larger_first;
};

class MessageSizes : public Channels, public ::testing::WithParamInterface<Order> {};

TEST_P(MessageSizes, EachInstrumentsWholeMessageArrivesInEitherStartOrder) {
    bool larger_first = GetParam().larger_first;
    // Bus 1 starts first.
    boot(larger_first ? machine_json(kSecondMailbox, kFirstMailbox) : machine_json(kFirstMailbox, kSecondMailbox));
    for (int bus = 1; bus <= 2; ++bus) {
        SCOPED_TRACE(bus);
        uint32_t size = (bus == 1) == larger_first ? 512 : 256;
        HANDLE h = channel(QORPXI_USER_PATH_MESSAGE, bus);
        uint32_t reported = 0;
        DWORD n = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_GET_MESSAGE_SIZE, nullptr, 0, &reported, 4, &n, nullptr));
        EXPECT_EQ(reported, size);
        ASSERT_TRUE(mailbox_quiet(bus));
        expect_full_message(*this, h, instrument(uint8_t(bus)), size, 0xA0u + uint32_t(bus));
    }
}

INSTANTIATE_TEST_SUITE_P(All, MessageSizes,
                         ::testing::Values(Order{"smaller_first", false}, Order{"larger_first", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Channels, ALargerInstrumentAddedLaterGetsRecordsThatHoldItsMessages) {
    const qor::machine::PciAddress second{2, 0, 0};
    boot(machine_json(kFirstMailbox, kSecondMailbox), [&](Machine& m) { ASSERT_TRUE(m.remove_pci_function(second)); });
    EXPECT_EQ(state_of(1), pnp::DeviceState::started);
    HANDLE small = channel(QORPXI_USER_PATH_MESSAGE, 1);
    ASSERT_TRUE(mailbox_quiet(1));
    // The pool is made now, for 256-byte messages; one record stays out with a stored message.
    expect_full_message(*this, small, instrument(1), 256, 0xB1);
    instrument(1)->send_message(message(0x00000002, 100));
    ASSERT_TRUE(mailbox_quiet(1));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The card comes back (a fresh one) and starts with its 512-byte mailbox.
        ASSERT_TRUE(machine_->reinsert_pci_function(second));
        pnp::enumerate();
        ASSERT_EQ(state_of(2), pnp::DeviceState::started);
        HANDLE large = channel(QORPXI_USER_PATH_MESSAGE, 2);
        ASSERT_TRUE(mailbox_quiet(2));
        expect_full_message(*this, large, instrument(2), 512, 0xB2);
        std::vector<uint8_t> m = message(0x00000003, 512), out(512);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(large, m.data(), 512, &n, nullptr)) << GetLastError();
        ASSERT_TRUE(ReadFile(large, out.data(), 512, &n, nullptr)) << GetLastError();
        EXPECT_EQ(out, m);
        // Pulled with an event stored and its handles open; the other instrument serves on.
        instrument(2)->send_event(message(0x00000004, 300));
        ASSERT_TRUE(mailbox_quiet(2));
        ASSERT_EQ(pnp::remove_device(2, 0, 0), 0);
        EXPECT_EQ(instrument(2), nullptr);
        close(large);
        EXPECT_EQ(open(path(QORPXI_USER_PATH_MESSAGE, 2)), INVALID_HANDLE_VALUE);
    }
    std::vector<uint8_t> out(256);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(small, out.data(), 256, &n, nullptr)) << GetLastError();
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(header_of(out), 0x00000002u);
    close(small);
    pnp::remove_all();
    host_.stop();
    std::string log = debug_log();
    EXPECT_EQ(log.find("*** "), std::string::npos) << log.substr(log.find("*** "), 300);
    EXPECT_NE(log.find("QORPXI QORPXI_Unload: records not returned: 0 control, 0 message\n"), std::string::npos);
}

}  // namespace
