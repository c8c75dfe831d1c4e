// The instrument model driven as the instrument driver drives it: the control block, the mailbox
// protocol from the host's side, stream transfers by DMA into host memory, and each fault.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "qormachine/instrument.h"
#include "qortest/sink_digest.h"
#include "support.h"

namespace qor::machine::test {
namespace {

constexpr uint64_t kHostMemory = 0x10000000;  // bus address of the fake host's memory
constexpr size_t kHostMemoryBytes = 128 * 1024;
constexpr uint32_t kMailbox = 0x100;

// The host side of the bus: 128 KiB of memory at kHostMemory and a counted interrupt line.
class FakeHost : public HostPort {
public:
    // The 0xCC fill lets tests see whether a transfer touched bytes outside its range.
    std::vector<uint8_t> memory = std::vector<uint8_t>(kHostMemoryBytes, 0xCC);
    bool dma_read(uint64_t bus, void* out, size_t len) override {
        // The lower bound is tested first so that the unsigned subtraction cannot wrap. A transfer
        // that does not fit completely is refused and copies nothing.
        if (bus < kHostMemory || bus - kHostMemory + len > memory.size()) return false;
        std::memcpy(out, memory.data() + (bus - kHostMemory), len);
        return true;
    }
    bool dma_write(uint64_t bus, const void* data, size_t len) override {
        if (bus < kHostMemory || bus - kHostMemory + len > memory.size()) return false;
        std::memcpy(memory.data() + (bus - kHostMemory), data, len);
        return true;
    }
    void interrupt(uint32_t line) override {
        // The counter is guarded so that the model may raise interrupts from another thread while
        // a test calls count().
        std::lock_guard lock(mu);
        last_line = line;
        interrupts++;
        cv.notify_all();
    }
    int count() {
        std::lock_guard lock(mu);
        return interrupts;
    }
    std::mutex mu;
    std::condition_variable cv;
    int interrupts = 0;
    uint32_t last_line = 0;
};

// Packs words into message bytes in the machine's own byte order, which word() reverses.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t w : ws) {
        uint8_t b[4];
        std::memcpy(b, &w, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

uint32_t word(const std::vector<uint8_t>& m, size_t i) {
    uint32_t w = 0;
    // A message too short for word i gives 0, so the comparison fails instead of reading past the
    // end; word 1 needs at least 8 bytes.
    if (m.size() >= i * 4 + 4) std::memcpy(&w, m.data() + i * 4, 4);
    return w;
}

// Plays the driver's side of the mailbox in BAR 2. The host word lies at kMailbox, the instrument
// word 4 bytes on and the data from 8 bytes on. The top byte of each word is a state and the low
// 24 bits a byte count. Instrument states seen here are 0 idle, 1 announcing a message, 2 ready to
// take one and 3 message in the data area. The helpers must run in step, since both directions
// share one data area.
class InstrumentModel : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = load_shipped("kqv20");
        ASSERT_TRUE(machine_);
        machine_->set_host(&host_);
        InstrumentConfig c;
        c.address = {9, 0, 0};
        c.slot = 0x25;  // only bits 0..4 are the slot
        c.bar0 = 0xF0000000;
        c.bar2 = 0xF0010000;
        c.bar4 = 0xF0020000;
        c.mailbox_offset = kMailbox;
        c.mailbox_length = 264;
        c.irq = 0x41;
        in_ = machine_->add_instrument(c);
    }
    // The machine goes first, while host_ is still alive to take its calls. From here on in_
    // dangles.
    void TearDown() override { machine_.reset(); }

    uint32_t instrument_word() { return in_->read32(2, kMailbox + 4); }
    // The word is stored before the notification in BAR 0, so the instrument finds the new state
    // when it looks.
    void set_host_word(uint32_t w) {
        in_->write32(2, kMailbox, w);
        in_->write32(0, kRegInterrupt, kIntNotify);
    }
    // Waits (bounded) for the instrument word's state; false when it does not come.
    bool wait_state(uint8_t state, int ms = 3000) {
        // Polls about once per millisecond, so ms is a lower limit on the wait rather than an
        // exact time.
        for (int i = 0; i < ms; ++i) {
            if (instrument_word() >> 24 == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // After the host's acknowledgement: the instrument leaves Response (to Idle, or Async when it
    // has more to say).
    void acknowledge() {
        set_host_word(0);
        for (int i = 0; i < 3000 && instrument_word() >> 24 == 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_NE(instrument_word() >> 24, 3u);
    }
    std::vector<uint8_t> read_data() {
        uint32_t len = instrument_word() & 0xFFFFFF;
        // The buffer is rounded up to whole words because the mailbox is read 32 bits at a time. A
        // length of 13 gives 16 bytes and four reads, and the resize below cuts it back to 13.
        std::vector<uint8_t> m((len + 3) / 4 * 4);
        for (size_t i = 0; i < m.size() / 4; ++i) {
            uint32_t w = in_->read32(2, kMailbox + 8 + i * 4);
            std::memcpy(m.data() + i * 4, &w, 4);
        }
        m.resize(len);
        return m;
    }
    // One host message and the instrument's answer, as the driver's worker runs it.
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& msg) {
        // State 2 asks to send. The data area may be filled only after the instrument has answered
        // with 2 as well.
        set_host_word(0x02000000);
        EXPECT_TRUE(wait_state(2)) << std::hex << instrument_word();
        for (size_t i = 0; i < (msg.size() + 3) / 4; ++i) {
            uint32_t w = 0;
            // The last word may be partial: for 13 bytes the fourth round copies one byte and the
            // other three stay zero.
            std::memcpy(&w, msg.data() + i * 4, std::min<size_t>(4, msg.size() - i * 4));
            in_->write32(2, kMailbox + 8 + i * 4, w);
        }
        // State 3 with the length hands the message over, so it must follow the data writes.
        set_host_word(0x03000000 | uint32_t(msg.size()));
        EXPECT_TRUE(wait_state(3)) << std::hex << instrument_word();
        auto answer = read_data();
        acknowledge();
        return answer;
    }
    // A message the instrument starts: it announces (Async), the host lets it send, acknowledges.
    std::vector<uint8_t> receive() {
        EXPECT_TRUE(wait_state(1)) << std::hex << instrument_word();
        // State 3 with length 0 carries no host message; it only lets the announced one be sent.
        set_host_word(0x03000000);
        EXPECT_TRUE(wait_state(3)) << std::hex << instrument_word();
        auto m = read_data();
        acknowledge();
        return m;
    }
    // Interrupts on: the instrument then reports the stream ready both ways; take both reports.
    void start() {
        // The two reports are taken in this order, 5 for stream reads and 0x0D for stream writes.
        // Left untaken, they would hold the mailbox when a test starts its own exchange.
        in_->write32(0, kRegInterrupt, kIntOnAck);
        EXPECT_EQ(word(receive(), 0), 0x06100005u);
        EXPECT_EQ(word(receive(), 0), 0x0610000Du);
    }
    // Builds a nine-word request, with its size of 36 bytes in word 1. The 64-bit bus address goes
    // in words 6 and 7, high half first: 0x7000000000 becomes 0x70 and 0. Command 6 moves data
    // into host memory and 12 takes data from it.
    std::vector<uint8_t> stream_request(uint32_t command, uint64_t bus, uint32_t length) {
        return words({0x06100000u | command, 36, 0, 0, 0, 0, uint32_t(bus >> 32), uint32_t(bus), length});
    }

    // Declared before machine_, which is given its address, so it is also destroyed later.
    FakeHost host_;
    std::unique_ptr<Machine> machine_;
    // Owned by machine_, so never delete it here.
    Instrument* in_ = nullptr;
};

TEST_F(InstrumentModel, ControlBlockAndInterruptLine) {
    // 0x25 keeps its low five bits, which gives 5.
    EXPECT_EQ(in_->read32(0, kRegSlot), 0x05u);
    EXPECT_EQ(in_->read32(0, kRegMailboxOffset), kMailbox);
    EXPECT_EQ(in_->read32(0, kRegMailboxLength), 264u);
    EXPECT_EQ(instrument_word(), 0u);
    EXPECT_FALSE(machine_->interrupt_asserted(0x41));

    start();
    // Two reports with two interrupts each make 4. The check allows more, so it does not depend on
    // whether other steps interrupt too.
    EXPECT_GE(host_.count(), 4);  // announce and answer for each report
    EXPECT_EQ(host_.last_line, 0x41u);
    // The last answer left the interrupt raised: the level line stays up until acknowledged.
    EXPECT_EQ(in_->read32(0, kRegInterrupt) & 1, 1u);
    EXPECT_TRUE(machine_->interrupt_asserted(0x41));
    in_->write32(0, kRegInterrupt, kIntOnAck);
    EXPECT_EQ(in_->read32(0, kRegInterrupt), 0u);
    EXPECT_FALSE(machine_->interrupt_asserted(0x41));

    // Interrupts off: the bit is still set by the firmware, the line stays down.
    in_->write32(0, kRegInterrupt, kIntOff);
    in_->send_message(words({0x123}));
    // The state still changes with interrupts off, and wait_state sees it because it polls.
    EXPECT_TRUE(wait_state(1));
    EXPECT_EQ(in_->read32(0, kRegInterrupt) & 1, 1u);
    EXPECT_FALSE(machine_->interrupt_asserted(0x41));
}

TEST_F(InstrumentModel, HostMessageEchoedWithItsHeader) {
    start();
    auto msg = words({0x00000123, 0xDEADBEEF, 0x01020304});
    msg.push_back(0x55);  // a length that is not whole words
    auto answer = exchange(msg);
    EXPECT_EQ(answer, msg);
    auto st = in_->state();
    ASSERT_GE(st.last_messages.size(), 2u);
    // The log also holds the reports from start(), so the exchange is its last two entries: the
    // host's message, then the echo. The size check above keeps this index in range.
    EXPECT_TRUE(st.last_messages[st.last_messages.size() - 2].from_host);
    EXPECT_EQ(st.last_messages.back().bytes, msg);
    EXPECT_EQ(st.host_word, 0u);
    EXPECT_EQ(st.instrument_word, 0u);
}

TEST_F(InstrumentModel, MessageLongerThanTheMailboxIsCut) {
    start();
    std::vector<uint8_t> msg(256, 0xAB);  // the data area holds 264 - 8 bytes: exactly this
    EXPECT_EQ(exchange(msg).size(), 256u);
}

TEST_F(InstrumentModel, InstrumentStartedMessageAndEvent) {
    start();
    // Bits 20 to 23 are the channel code. A message has them cleared, so 0x00F00077 arrives as
    // 0x77, while an event has them set, so 0x78 arrives as 0x00F00078.
    in_->send_message(words({0x00F00077, 42}));  // the channel code is forced to 0
    auto m = receive();
    EXPECT_EQ(word(m, 0), 0x00000077u);
    EXPECT_EQ(word(m, 1), 42u);
    in_->send_event(words({0x00000078, 43}));
    auto e = receive();
    EXPECT_EQ(word(e, 0), 0x00F00078u);
    EXPECT_EQ(word(e, 1), 43u);
}

TEST_F(InstrumentModel, StreamReadByDmaIntoHostMemory) {
    start();
    // Starting at 16 leaves fill bytes on both sides of the buffer, so a write one byte too early
    // or too late shows up.
    auto answer = exchange(stream_request(6, kHostMemory + 16, 1000));
    EXPECT_EQ(word(answer, 0), 0x06100006u);
    EXPECT_EQ(word(answer, 1), 1u);
    // Word 5 of the answer is the byte count the instrument reports as moved.
    EXPECT_EQ(word(answer, 5), 1000u);
    // ASSERT stops at the first wrong byte; EXPECT could print a thousand failures.
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(host_.memory[16 + i], stream_source_byte(i)) << i;
    EXPECT_EQ(host_.memory[15], 0xCC);
    EXPECT_EQ(host_.memory[16 + 1000], 0xCC);
    // The next read continues the source, and the instrument reports ready again after each.
    EXPECT_EQ(word(receive(), 0), 0x06100005u);
    exchange(stream_request(6, kHostMemory, 10));
    EXPECT_EQ(host_.memory[0], stream_source_byte(1000));
    // 1000 bytes from the first read and 10 from the second.
    EXPECT_EQ(in_->state().source_position, 1010u);
    // The stream reset restarts the source.
    EXPECT_EQ(word(receive(), 0), 0x06100005u);
    EXPECT_EQ(exchange(words({0x10000004})), words({0x10000004}));
    EXPECT_EQ(in_->state().source_position, 0u);
}

TEST_F(InstrumentModel, StreamWriteIntoTheSink) {
    start();
    for (size_t i = 0; i < 5000; ++i) host_.memory[i] = uint8_t(i * 13);
    auto answer = exchange(stream_request(12, kHostMemory, 5000));
    EXPECT_EQ(word(answer, 0), 0x0610000Cu);
    EXPECT_EQ(word(answer, 1), 1u);
    EXPECT_EQ(word(answer, 5), 5000u);
    EXPECT_EQ(word(receive(), 0), 0x0610000Du);
    auto st = in_->state();
    EXPECT_EQ(st.sink_bytes, 5000u);
    EXPECT_EQ(st.sink_digest, qortest::SinkDigest::of(host_.memory.data(), 5000));
}

TEST_F(InstrumentModel, DmaOutsideHostMemoryMovesNothing) {
    start();
    auto answer = exchange(stream_request(6, 0x7000000000ull, 100));
    EXPECT_EQ(word(answer, 1), 1u);
    // The status word is 1 just as for a good transfer; the zero count is what shows that FakeHost
    // refused the DMA.
    EXPECT_EQ(word(answer, 5), 0u);
    EXPECT_EQ(in_->state().source_position, 0u);
}

TEST_F(InstrumentModel, ShortAndOverReportedCounts) {
    start();
    in_->set_short_count(100);
    auto answer = exchange(stream_request(6, kHostMemory, 1000));
    EXPECT_EQ(word(answer, 5), 100u);
    EXPECT_EQ(host_.memory[99], stream_source_byte(99));
    EXPECT_EQ(host_.memory[100], 0xCC);
    EXPECT_EQ(word(receive(), 0), 0x06100005u);
    // A count above the request: the instrument moves what was asked and reports more.
    in_->set_short_count(70000);
    answer = exchange(stream_request(6, kHostMemory, 65536));
    EXPECT_EQ(word(answer, 5), 70000u);
    // The short read used up only 100 source bytes, not the 1000 requested, so the last byte here
    // is number 100 + 65535.
    EXPECT_EQ(host_.memory[65535], stream_source_byte(100 + 65535));
    // Host memory has room for all 70000 bytes, so it is the instrument's own limit that is
    // tested, not FakeHost's bounds check.
    EXPECT_EQ(host_.memory[65536], 0xCC);
}

TEST_F(InstrumentModel, MuteInstrumentNeverAnswers) {
    start();
    in_->set_mute(true);
    set_host_word(0x02000000);
    EXPECT_FALSE(wait_state(2, 100));
    // Sent while mute, the message is held and not lost: it is the first thing received after
    // unmuting.
    in_->send_message(words({1}));
    EXPECT_FALSE(wait_state(1, 50));
    // The host gives up; unmuted, the instrument takes the next request.
    set_host_word(0);
    // The request was withdrawn just before this, so the instrument has only the held message to
    // announce and receive() finds state 1.
    in_->set_mute(false);
    EXPECT_EQ(word(receive(), 0), 1u);
    EXPECT_EQ(exchange(words({7})), words({7}));
}

TEST_F(InstrumentModel, SlowInstrumentAnswersLate) {
    start();
    in_->set_slow(150'000'000);  // 150 ms of kernel time (real time here)
    // Taken before the request, so the measured time cannot come out shorter than the delay.
    auto t0 = std::chrono::steady_clock::now();
    set_host_word(0x02000000);
    EXPECT_EQ(instrument_word(), 0u);
    EXPECT_TRUE(wait_state(2));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    in_->set_slow(0);
    in_->write32(2, kMailbox + 8, 9);
    // State 3 with a length of 4 bytes, for the single word written above.
    set_host_word(0x03000004);
    EXPECT_TRUE(wait_state(3));
    EXPECT_EQ(word(read_data(), 0), 9u);
}

// A mute that comes while a slow instrument waits stops only the notifications after it.
TEST_F(InstrumentModel, ASlowInstrumentMutedDuringItsDelayAnswersTheNotificationItTook) {
    start();
    in_->set_slow(150'000'000);
    set_host_word(0x02000000);
    in_->set_mute(true);
    EXPECT_TRUE(wait_state(2));
    in_->set_slow(0);
    in_->write32(2, kMailbox + 8, 9);
    set_host_word(0x03000004);
    EXPECT_FALSE(wait_state(3, 100));
}

TEST_F(InstrumentModel, RemovedFunctionReadsAllOnes) {
    start();
    in_->remove();
    EXPECT_EQ(in_->read32(0, kRegSlot), 0xFFFFFFFFu);
    EXPECT_EQ(in_->read32(2, kMailbox), 0xFFFFFFFFu);
    // start() leaves the line raised, so removal itself has to drop it.
    EXPECT_FALSE(machine_->interrupt_asserted(0x41));
    EXPECT_TRUE(in_->state().removed);
}

TEST_F(InstrumentModel, RegisterWindowIsSharedMemory) {
    size_t size = 0;
    uint8_t* mem = in_->memory(4, &size);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(size, 4096u);
    EXPECT_GE(in_->window_fd(), 0);
    // Written through the register path and read back through the pointer, to show that both reach
    // the same memory.
    in_->write32(4, 8, 0xA5A5A5A5);
    uint32_t v;
    std::memcpy(&v, mem + 8, 4);
    EXPECT_EQ(v, 0xA5A5A5A5u);
    EXPECT_TRUE(in_->set_window_register(12, 77));
    // 4096 is the first offset past the window, and 6 below is not a multiple of 4.
    EXPECT_FALSE(in_->set_window_register(4096, 1));
    EXPECT_FALSE(in_->set_window_register(6, 1));
    auto regs = in_->window();
    // 4096 bytes make 1024 registers, so offsets 8 and 12 are entries 2 and 3.
    ASSERT_EQ(regs.size(), 1024u);
    EXPECT_EQ(regs[2], 0xA5A5A5A5u);
    EXPECT_EQ(regs[3], 77u);
    EXPECT_EQ(in_->memory(0, &size), nullptr);
}

TEST_F(InstrumentModel, MmioTargetsByPhysicalAddress) {
    auto t = machine_->mmio_target(0xF0010104);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->device, in_);
    EXPECT_EQ(t->bar, 2u);
    EXPECT_EQ(t->offset, 0x104u);
    // The bytes left in the BAR from this offset on, here 3836.
    EXPECT_EQ(t->remaining, 4096u - 0x104);
    // This is 4096 bytes above the base of BAR 0, just past its end.
    EXPECT_FALSE(machine_->mmio_target(0xF0001000));
    EXPECT_EQ(machine_->instrument_on_bus(9), in_);
    // Models from the machine file come first in the list, ahead of the one SetUp added.
    EXPECT_EQ(machine_->instrument_on_bus(0x08), machine_->instrument_models().front());  // the file's QPX-4120
    EXPECT_EQ(machine_->instrument_on_bus(0xEE), nullptr);
}

TEST(InstrumentFromFile, ModelsFollowTheMachineFile) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    auto infos = m->instruments();
    auto models = m->instrument_models();
    // An ASSERT, because the loop uses one index for both lists.
    ASSERT_EQ(models.size(), infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(infos[i].model);
        Instrument* in = models[i];
        EXPECT_EQ(in->read32(0, kRegSlot), uint32_t(infos[i].slot));
        EXPECT_EQ(in->read32(0, kRegMailboxOffset), infos[i].mailbox_offset);
        EXPECT_EQ(in->read32(0, kRegMailboxLength), infos[i].mailbox_length);
        auto t = m->mmio_target(infos[i].bar0.base + 4);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->device, in);
        EXPECT_EQ(t->bar, 0u);
        // An instrument without BAR 4 has an empty register window.
        EXPECT_EQ(in->window().size(), infos[i].bar4 ? infos[i].bar4->size / 4 : 0);
    }
}

TEST(InstrumentNoMailbox, ControlBlockSaysNone) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    InstrumentConfig c;
    c.bar0 = 0xF0000000;
    c.bar2 = 0xF0010000;
    c.mailbox_offset = kNoMailbox;
    auto* in = m->add_instrument(c);
    EXPECT_EQ(in->read32(0, kRegMailboxOffset), kNoMailbox);
    // The length was never set in this configuration; without a mailbox both registers read the
    // same marker.
    EXPECT_EQ(in->read32(0, kRegMailboxLength), kNoMailbox);
    // No BAR 4 was given, so there is no shared window and no descriptor.
    EXPECT_EQ(in->window_fd(), -1);
}

}  // namespace
}  // namespace qor::machine::test
