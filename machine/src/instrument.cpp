// The instrument: register core (BAR0 control block), mailbox memory (BAR2), register window
// (BAR4, shared memory) and the firmware thread that answers the host through the mailbox.
//
// Firmware, as the host driver sees it:
// - Every host message is answered by a message of the same bytes (header kept), except stream
//   requests (channel 1, command 6 read or 12 write), which move the data by DMA and are answered
//   with the request itself, word 1 set to 1 (transfer ended) and word 5 the byte count.
// - A host message with header 0x10000004 (stream reset) also restarts the stream source.
// - The stream source's byte n is n mod 251 (stream_source_byte); the sink counts and hashes
//   (XXH3-64, a test aid: no real instrument digests) what it receives.
// - When interrupts are turned on from off, and after each transfer, the instrument reports that
//   it is ready for a stream read (command 5) and a stream write (command 13), as messages of its
//   own on channel 1.
// - It answers a notification in the notifying thread, at once, as hardware does, and raises its
//   line with its own lock released (the host may service the interrupt in the raising thread).
//   Its own thread sends what it has to say unasked and makes a slow instrument wait.
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <xxhash.h>
#if __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>  // the widest vector unit the CPU has: a 64 KiB block in about 1 us
#endif

#include "qorbase/fd.h"
#include "qormachine/instrument.h"

namespace qor::machine {

namespace {

// Emulates one instrument in software. The host's accesses enter through read32 and write32; a
// notify write to the interrupt register sets a flag and wakes the firmware thread in run, which
// reads the host's mailbox word, moves the Fw state and replies through answer and raise. Messages
// the instrument starts itself wait in the outbox until both mailbox words are back at rest. One
// mutex guards the shared state, while the mailbox words are accessed atomically because memory()
// also hands out BAR2 directly. Stream data goes past the mailbox, through the HostPort's DMA
// calls.
constexpr uint32_t kChannelShift = 20;
constexpr uint32_t kChannelMask = 0xFu << kChannelShift;
constexpr uint32_t kStreamRead = 6, kStreamWrite = 12, kReadyRead = 5, kReadyWrite = 13;
constexpr uint32_t kStreamResetHeader = 0x10000004;
constexpr size_t kStreamMessageBytes = 36;
constexpr size_t kLastMessages = 16;

// A header holds the command in bits 0 to 19 and the channel in bits 20 to 23: 0x06100005 is
// command 5 on channel 1.
uint32_t command_of(uint32_t header) { return header & 0xFFFFF; }
uint32_t channel_of(uint32_t header) { return (header & kChannelMask) >> kChannelShift; }

// Nine words, zero after the header, so that word 8, the last one stream_transfer reads from a
// request, exists in these messages too.
std::vector<uint8_t> stream_message(uint32_t command) {
    std::vector<uint8_t> m(kStreamMessageBytes, 0);
    uint32_t header = 0x06000000u | 1u << kChannelShift | command;
    std::memcpy(m.data(), &header, 4);
    return m;
}

// The stream source from any position: byte n is pattern[n % 251], and up to kPatternRun bytes
// from there are the next ones, so a transfer is copied straight out of it.
constexpr size_t kSourcePeriod = 251;
constexpr size_t kPatternRun = 65536;
const uint8_t* source_pattern() {
    static const uint8_t* pattern = [] {
        auto* p = new uint8_t[kPatternRun + kSourcePeriod];
        for (size_t i = 0; i < kPatternRun + kSourcePeriod; ++i) p[i] = stream_source_byte(i);
        return p;
    }();
    return pattern;
}

// A word that the message does not hold in full reads as 0, so a short host message needs no
// length check by the caller: of 6 bytes, word 0 is read and word 1 gives 0.
uint32_t word_at(const std::vector<uint8_t>& m, size_t i) {
    uint32_t w = 0;
    if (m.size() >= (i + 1) * 4) std::memcpy(&w, m.data() + i * 4, 4);
    return w;
}

void set_word(std::vector<uint8_t>& m, size_t i, uint32_t w) {
    if (m.size() < (i + 1) * 4) m.resize((i + 1) * 4, 0);
    std::memcpy(m.data() + i * 4, &w, 4);
}

}  // namespace

// A missing BAR4 becomes base 0 and size 0, which the constructor takes as "no window". The casts
// to 32 bits lose nothing for sizes that come from the loader, which stops at 0x80000000.
InstrumentConfig InstrumentConfig::from(const InstrumentInfo& info) {
    InstrumentConfig c;
    c.address = info.address;
    c.slot = info.slot;
    c.bar0 = info.bar0.base;
    c.bar0_size = uint32_t(info.bar0.size);
    c.bar2 = info.bar2.base;
    c.bar2_size = uint32_t(info.bar2.size);
    c.bar4 = info.bar4 ? info.bar4->base : 0;
    c.bar4_size = info.bar4 ? uint32_t(info.bar4->size) : 0;
    c.mailbox_offset = info.mailbox_offset;
    c.mailbox_length = info.mailbox_length;
    c.irq = info.irq;
    c.latched = info.latched;
    return c;
}

// Both functions use the same steady clock, so a time computed from now_ns can be handed back to
// real_deadline and slept on.
TimeBase TimeBase::steady() {
    TimeBase t;
    t.now_ns = [] {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    t.real_deadline = [](uint64_t ns) { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)); };
    return t;
}

struct Instrument::Impl {
    // Firmware's side of the mailbox exchange.
    enum class Fw {
        idle,       // instrument word 0
        announced,  // instrument word 1: it has a message and waits for the host to let it send
        granted,    // instrument word 2: the host may send
        answered,   // instrument word 3: its message is in the data area until the host acknowledges
    };

    InstrumentConfig cfg;
    // Loaded again at each use and may hold null: raise then only records the pending bit, and a
    // stream request reports 0 bytes.
    const std::atomic<HostPort*>* host;
    const TimeBase* time;

    mutable std::mutex mu;  // guards everything below except the mailbox words (atomics)
    std::condition_variable wake;
    std::unique_ptr<uint32_t[]> bar2;
    // Null when there is no BAR4 or its mapping failed; otherwise a mapping of the memory behind
    // window_fd.
    uint8_t* window = nullptr;
    qor::base::UniqueFd window_fd;

    uint32_t int_pending = 0, int_enabled = 0;
    bool notified = false;      // a notification it took and has not answered yet
    bool line_due = false;      // raised under mu: the line goes up once mu is released
    bool waiting_slow = false;  // the firmware thread is making a slow answer wait
    Fw fw = Fw::idle;
    std::deque<std::vector<uint8_t>> outbox;
    std::deque<Message> last;
    bool mute = false, removed = false, stop = false;
    uint64_t slow_ns = 0;
    std::optional<uint32_t> short_count;
    uint64_t source_pos = 0, sink_bytes = 0;
    XXH3_state_t* sink_hash = nullptr;
    std::thread firmware;

    // Eight bytes go to the two status words. The sum is taken in 64 bits so that a large offset
    // cannot wrap below the BAR2 size, and the offset must be a multiple of 4 because the mailbox
    // is accessed as 32-bit words.
    bool has_mailbox() const {
        return cfg.mailbox_offset != kNoMailbox && cfg.mailbox_length != kNoMailbox && cfg.mailbox_length >= 8 &&
               uint64_t(cfg.mailbox_offset) + cfg.mailbox_length <= cfg.bar2_size && cfg.mailbox_offset % 4 == 0;
    }
    uint32_t message_size() const { return cfg.mailbox_length - 8; }
    // Word 0 belongs to the host, word 1 to the instrument, and the data area starts at word 2.
    // With a mailbox offset of 0x100, word 0 is element 0x40 of bar2.
    uint32_t* mailbox_word(size_t i) { return bar2.get() + cfg.mailbox_offset / 4 + i; }
    uint32_t host_word() { return __atomic_load_n(mailbox_word(0), __ATOMIC_SEQ_CST); }
    void set_instrument_word(uint32_t w) { __atomic_store_n(mailbox_word(1), w, __ATOMIC_SEQ_CST); }

    void remember(bool from_host, std::vector<uint8_t> bytes) {
        last.push_back(Message{from_host, std::move(bytes)});
        if (last.size() > kLastMessages) last.pop_front();
    }

    // With mu held: raises the interrupt (bit 0) and, when interrupts are on, the line (fire).
    void raise() {
        int_pending = 1;
        if (int_enabled && !removed) line_due = true;
    }

    // Raises the line that raise() asked for, with mu released: the host's interrupt service may
    // run in this thread and read the control block.
    void fire(std::unique_lock<std::mutex>& lock) {
        while (line_due) {
            line_due = false;
            lock.unlock();
            if (HostPort* h = host->load()) h->interrupt(cfg.irq);
            lock.lock();
        }
    }

    // With mu held: the data area as bytes, and the instrument's message put into it.
    std::vector<uint8_t> read_data(uint32_t len) {
        // The length comes from the host and can be up to 24 bits, so it is cut to the data area.
        // Whole words are then read and the surplus dropped: 5 bytes take two words.
        len = std::min(len, message_size());
        std::vector<uint8_t> m((len + 3) / 4 * 4);
        for (size_t i = 0; i < m.size() / 4; ++i) {
            uint32_t w = __atomic_load_n(mailbox_word(2 + i), __ATOMIC_SEQ_CST);
            std::memcpy(m.data() + i * 4, &w, 4);
        }
        m.resize(len);
        return m;
    }
    void answer(std::vector<uint8_t> m) {
        if (m.size() > message_size()) m.resize(message_size());
        std::vector<uint8_t> padded = m;
        padded.resize((m.size() + 3) / 4 * 4, 0);
        for (size_t i = 0; i < padded.size() / 4; ++i) {
            uint32_t w;
            std::memcpy(&w, padded.data() + i * 4, 4);
            __atomic_store_n(mailbox_word(2 + i), w, __ATOMIC_SEQ_CST);
        }
        remember(false, m);
        // Written after the data area, so a host that sees state 3 finds the message complete. The
        // low 24 bits carry the length: 36 bytes give 0x03000024.
        set_instrument_word(0x03000000u | uint32_t(m.size()));
        fw = Fw::answered;
        raise();
    }

    // With mu held: runs a stream request and builds its answer.
    std::vector<uint8_t> stream_transfer(std::vector<uint8_t> request, bool read) {
        uint64_t bus = uint64_t(word_at(request, 6)) << 32 | word_at(request, 7);
        uint32_t length = word_at(request, 8);
        uint32_t moved = short_count ? std::min(*short_count, length) : length;
        uint32_t reported = short_count ? *short_count : length;
        HostPort* h = host->load();
        bool ok = h != nullptr;
        if (read) {
            for (uint32_t done = 0; ok && done < moved;) {
                uint32_t n = std::min<uint32_t>(moved - done, kPatternRun);
                ok = h->dma_write(bus + done, source_pattern() + (source_pos + done) % kSourcePeriod, n);
                done += n;
            }
            if (ok) source_pos += moved;
        } else {
            // Hashed where the host's memory holds them: the sink keeps no copy.
            if (ok && moved)
                ok = h->dma_read_in_place(bus, moved, [this](const void* p, size_t n) {
                    if (sink_hash) XXH3_64bits_update(sink_hash, p, n);
                });
            if (ok) sink_bytes += moved;
        }
        if (request.size() < kStreamMessageBytes) request.resize(kStreamMessageBytes, 0);
        set_word(request, 1, 1);
        set_word(request, 5, ok ? reported : 0);
        outbox.push_back(stream_message(read ? kReadyRead : kReadyWrite));
        return request;
    }

    // With mu held: what the firmware does when the host changed its status word.
    void on_host_word() {
        uint32_t hw = host_word();
        uint32_t state = hw >> 24, len = hw & 0xFFFFFF;
        if (state == 0) {
            set_instrument_word(0);
            fw = Fw::idle;
        } else if (state == 2 && (fw == Fw::idle || fw == Fw::answered || fw == Fw::granted)) {
            // Granted again: the host asks anew after giving up on a grant it never saw.
            set_instrument_word(0x02000000u);
            fw = Fw::granted;
            raise();
        } else if (state == 3 && len > 0 && fw == Fw::granted) {
            std::vector<uint8_t> m = read_data(len);
            remember(true, m);
            uint32_t header = word_at(m, 0);
            if (channel_of(header) == 1 && (command_of(header) == kStreamRead || command_of(header) == kStreamWrite)) {
                answer(stream_transfer(std::move(m), command_of(header) == kStreamRead));
                return;
            }
            if (header == kStreamResetHeader) source_pos = 0;
            answer(std::move(m));
        } else if (state == 3 && len == 0 && fw == Fw::announced && !outbox.empty()) {
            std::vector<uint8_t> m = std::move(outbox.front());
            outbox.pop_front();
            answer(std::move(m));
        }
    }

    // With mu held: can it tell the host it has a message of its own?
    bool can_announce() {
        return !outbox.empty() && fw == Fw::idle && !mute && !removed && has_mailbox() && host_word() == 0;
    }
    bool answers() const { return !mute && !removed && has_mailbox(); }

    // With mu held: the answer to a notification, then its own message when one is due. Whether
    // it answers was decided when the notification came: a mute since then does not drop it.
    void respond() {
        if (notified) {
            notified = false;
            if (!removed) on_host_word();
        }
        if (can_announce()) {
            set_instrument_word(0x01000000u);
            fw = Fw::announced;
            raise();
        }
    }

    void run() {
        std::unique_lock lock(mu);
        while (!stop) {
            fire(lock);
            if (stop) break;
            if (!notified && !can_announce()) {
                wake.wait(lock);
                continue;
            }
            if (notified && slow_ns) {
                uint64_t until = time->now_ns() + slow_ns;
                waiting_slow = true;
                wake.wait_until(lock, time->real_deadline(until), [&] { return stop || time->now_ns() >= until; });
                waiting_slow = false;
                if (stop) break;
            }
            respond();
        }
    }

    // The firmware thread looks again (mu released: it need not wait for it).
    void poke(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        wake.notify_all();
    }

    void queue_message(std::vector<uint8_t> bytes, uint32_t channel) {
        if (bytes.size() < 4) bytes.resize(4, 0);
        uint32_t header = (word_at(bytes, 0) & ~kChannelMask) | channel << kChannelShift;
        set_word(bytes, 0, header);
        std::unique_lock lock(mu);
        outbox.push_back(std::move(bytes));
        poke(lock);
    }
};

Instrument::Instrument(const InstrumentConfig& config, const std::atomic<HostPort*>* host, const TimeBase* time)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.cfg = config;
    d.host = host;
    d.time = time;
    d.bar2.reset(new uint32_t[(config.bar2_size + 3) / 4]());
    if (config.bar4 && config.bar4_size) {
        d.window_fd.reset(::memfd_create("qor-instrument-window", MFD_CLOEXEC));
        void* p = MAP_FAILED;
        if (d.window_fd && ::ftruncate(d.window_fd.get(), off_t(config.bar4_size)) == 0)
            p = ::mmap(nullptr, config.bar4_size, PROT_READ | PROT_WRITE, MAP_SHARED, d.window_fd.get(), 0);
        if (p == MAP_FAILED) {
            d.window_fd.reset();
        } else {
            d.window = static_cast<uint8_t*>(p);
        }
    }
    if (d.has_mailbox()) {
        __atomic_store_n(d.mailbox_word(0), 0u, __ATOMIC_SEQ_CST);
        d.set_instrument_word(0);
    }
    d.sink_hash = XXH3_createState();
    if (d.sink_hash) XXH3_64bits_reset(d.sink_hash);
    d.firmware = std::thread([&d] { d.run(); });
}

Instrument::~Instrument() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stop = true;
        impl_->wake.notify_all();
    }
    impl_->firmware.join();
    if (impl_->window) ::munmap(impl_->window, impl_->cfg.bar4_size);
    impl_->window_fd.reset();
    XXH3_freeState(impl_->sink_hash);
}

const InstrumentConfig& Instrument::config() const { return impl_->cfg; }

uint32_t Instrument::read32(unsigned bar, uint64_t offset) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mu);
    if (d.removed) return 0xFFFFFFFFu;  // a function that is gone reads all ones
    switch (bar) {
    case 0:
        if (offset == kRegSlot) return d.cfg.slot & 0x1Fu;
        if (offset == kRegInterrupt) return d.int_pending;
        if (offset == kRegMailboxOffset) return d.has_mailbox() ? d.cfg.mailbox_offset : kNoMailbox;
        if (offset == kRegMailboxLength) return d.has_mailbox() ? d.cfg.mailbox_length : kNoMailbox;
        return 0;
    case 2:
        // The offset is divided by 4 below, so an unaligned one reads the word that contains it: 6
        // reads the word at 4.
        if (offset + 4 > d.cfg.bar2_size) return 0xFFFFFFFFu;
        return __atomic_load_n(d.bar2.get() + offset / 4, __ATOMIC_SEQ_CST);
    case 4:
        if (!d.window || offset + 4 > d.cfg.bar4_size) return 0xFFFFFFFFu;
        return __atomic_load_n(reinterpret_cast<uint32_t*>(d.window) + offset / 4, __ATOMIC_SEQ_CST);
    default: return 0xFFFFFFFFu;
    }
}

void Instrument::write32(unsigned bar, uint64_t offset, uint32_t value) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mu);
    if (d.removed) return;
    if (bar == 2 && offset + 4 <= d.cfg.bar2_size) {
        __atomic_store_n(d.bar2.get() + offset / 4, value, __ATOMIC_SEQ_CST);
    } else if (bar == 4 && d.window && offset + 4 <= d.cfg.bar4_size) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(d.window) + offset / 4, value, __ATOMIC_SEQ_CST);
    } else if (bar == 0 && offset == kRegInterrupt) {
        if (value == kIntOff) {
            d.int_enabled = 0;
        } else if (value == kIntOnAck) {
            bool was_on = d.int_enabled;
            d.int_enabled = 1;
            d.int_pending = 0;  // acknowledged: the line goes down
            // A host that turns interrupts on is starting: tell it the stream is ready both ways.
            if (!was_on) {
                d.outbox.push_back(stream_message(kReadyRead));
                d.outbox.push_back(stream_message(kReadyWrite));
                d.poke(lock);
            }
        } else if (value == kIntNotify) {
            if (!d.answers()) return;  // muted: ignored
            d.notified = true;
            if (d.slow_ns || d.waiting_slow) {
                d.poke(lock);
                return;
            }
            d.respond();
            d.fire(lock);
        }
    }
}

// Accesses through this pointer bypass mu and the removed check, and it is valid only as long as
// the instrument.
uint8_t* Instrument::memory(unsigned bar, size_t* size) {
    if (bar == 2) {
        if (size) *size = impl_->cfg.bar2_size;
        return reinterpret_cast<uint8_t*>(impl_->bar2.get());
    }
    if (bar == 4 && impl_->window) {
        if (size) *size = impl_->cfg.bar4_size;
        return impl_->window;
    }
    if (size) *size = 0;
    return nullptr;
}

int Instrument::window_fd() const { return impl_->window_fd.get(); }

bool Instrument::removed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->removed;
}

bool Instrument::interrupt_asserted() const {
    std::lock_guard lock(impl_->mu);
    return !impl_->removed && impl_->int_enabled && impl_->int_pending;
}

Instrument::State Instrument::state() const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.mu);
    State s;
    if (d.has_mailbox()) {
        s.host_word = __atomic_load_n(const_cast<Impl&>(d).mailbox_word(0), __ATOMIC_SEQ_CST);
        s.instrument_word = __atomic_load_n(const_cast<Impl&>(d).mailbox_word(1), __ATOMIC_SEQ_CST);
    }
    s.interrupt_pending = d.int_pending;
    s.interrupts_enabled = d.int_enabled;
    s.last_messages.assign(d.last.begin(), d.last.end());
    s.queued_to_send = d.outbox.size();
    s.source_position = d.source_pos;
    s.sink_bytes = d.sink_bytes;
    s.mute = d.mute;
    s.removed = d.removed;
    s.slow_ns = d.slow_ns;
    s.short_count = d.short_count;
    if (d.sink_hash) {
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(d.sink_hash)));
        s.sink_digest = hex;
    }
    return s;
}

void Instrument::send_message(std::vector<uint8_t> bytes) { impl_->queue_message(std::move(bytes), 0); }
void Instrument::send_event(std::vector<uint8_t> bytes) { impl_->queue_message(std::move(bytes), 15); }

void Instrument::set_mute(bool mute) {
    std::unique_lock lock(impl_->mu);
    impl_->mute = mute;
    impl_->poke(lock);
}

void Instrument::set_slow(uint64_t kernel_ns) {
    std::unique_lock lock(impl_->mu);
    impl_->slow_ns = kernel_ns;
    impl_->poke(lock);
}

void Instrument::set_short_count(std::optional<uint32_t> bytes) {
    std::lock_guard lock(impl_->mu);
    impl_->short_count = bytes;
}

void Instrument::report_ready(bool read, bool write) {
    std::unique_lock lock(impl_->mu);
    if (read) impl_->outbox.push_back(stream_message(kReadyRead));
    if (write) impl_->outbox.push_back(stream_message(kReadyWrite));
    impl_->poke(lock);
}

void Instrument::remove() {
    std::unique_lock lock(impl_->mu);
    impl_->removed = true;
    impl_->poke(lock);
}

std::vector<uint32_t> Instrument::window() const {
    std::lock_guard lock(impl_->mu);
    std::vector<uint32_t> regs;
    if (!impl_->window) return regs;
    regs.resize(impl_->cfg.bar4_size / 4);
    for (size_t i = 0; i < regs.size(); ++i)
        regs[i] = __atomic_load_n(reinterpret_cast<uint32_t*>(impl_->window) + i, __ATOMIC_SEQ_CST);
    return regs;
}

// Fails without a window, for an offset that is not a multiple of 4 and for one past the end.
// Unlike write32 it does not look at removed.
bool Instrument::set_window_register(uint32_t offset, uint32_t value) {
    std::lock_guard lock(impl_->mu);
    if (!impl_->window || offset % 4 || uint64_t(offset) + 4 > impl_->cfg.bar4_size) return false;
    __atomic_store_n(reinterpret_cast<uint32_t*>(impl_->window) + offset / 4, value, __ATOMIC_SEQ_CST);
    return true;
}

}  // namespace qor::machine
