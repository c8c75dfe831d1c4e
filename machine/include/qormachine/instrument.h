// An instrument: a PCI Express function of the maker with a control block in BAR0, a mailbox in
// BAR2, an optional register window in BAR4, one interrupt line and bus-master DMA, and the
// firmware behind the mailbox.
//
// The register core is read and written by offset, as a driver reaches it through its mapped
// BARs; the firmware runs on its own thread on the kernel clock and talks to the host only through
// the mailbox, the interrupt line and DMA. Tests and qor-machine use the back door at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qormachine/machine.h"

namespace qor::machine {

// Kernel time for device firmware: now, and the steady_clock instant when kernel time reaches t.
struct TimeBase {
    std::function<uint64_t()> now_ns;
    std::function<std::chrono::steady_clock::time_point(uint64_t)> real_deadline;
    static TimeBase steady();  // kernel time is real time
};

// What the model needs of an instrument (the machine file's InstrumentInfo, or a test's own).
struct InstrumentConfig {
    PciAddress address;  // its PCI function
    uint8_t slot = 0;    // PXI slot, reported in control register 0 (bits 0..4)
    uint64_t bar0 = 0;   // physical bases; bar4 = 0 means no register window
    uint64_t bar2 = 0;
    uint64_t bar4 = 0;
    uint32_t bar0_size = 4096, bar2_size = 4096, bar4_size = 4096;
    uint32_t mailbox_offset = 0x100;  // within BAR2; kNoMailbox (machine.h) for none
    uint32_t mailbox_length = 264;    // bytes, status words included; kNoMailbox for none
    uint32_t irq = 0;                 // interrupt line (the machine file's "irq")
    bool latched = false;             // edge-triggered (MSI-like) instead of a level line

    static InstrumentConfig from(const InstrumentInfo& info);
};

// Control block registers (BAR0).
constexpr uint32_t kRegSlot = 0x0;
constexpr uint32_t kRegInterrupt = 0x4;
constexpr uint32_t kRegMailboxOffset = 0x8;
constexpr uint32_t kRegMailboxLength = 0xC;
// Values written to the interrupt register.
constexpr uint32_t kIntOff = 0;
constexpr uint32_t kIntOnAck = 0x00010001;
constexpr uint32_t kIntNotify = 0x00010002;

// Mailbox status word states (top byte).
enum class MailboxState : uint8_t { idle = 0, async = 1, request = 2, response = 3 };

// The stream source's byte at stream position n (counted from 0 since the last stream reset).
inline uint8_t stream_source_byte(uint64_t n) { return uint8_t(n % 251); }

// Its BARs are device memory the kernel host maps (qorkrnl/hardware.h).
class Instrument final : public qor::kernel::DeviceMemory {
public:
    struct Impl;
    Instrument(const InstrumentConfig& config, const std::atomic<HostPort*>* host, const TimeBase* time);
    ~Instrument() override;
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    const InstrumentConfig& config() const;

    // ---- Register core, 32-bit accesses by BAR and byte offset ----
    uint32_t read32(unsigned bar, uint64_t offset) override;
    void write32(unsigned bar, uint64_t offset, uint32_t value) override;
    // BAR2 and BAR4 are memory: the host may map them and use plain loads and stores. Null and 0
    // for BAR0 (registers with side effects) and for a BAR the instrument lacks.
    uint8_t* memory(unsigned bar, size_t* size) override;
    // The register window is shared memory (a memfd) so that a process can map it; -1 when none.
    int window_fd() const override;
    bool interrupt_asserted() const;
    bool removed() const;

    // ---- Back door ----
    struct Message {
        bool from_host = false;
        std::vector<uint8_t> bytes;
    };
    struct State {
        uint32_t host_word = 0, instrument_word = 0;
        uint32_t interrupt_pending = 0, interrupts_enabled = 0;
        std::vector<Message> last_messages;  // most recent last, at most 16
        size_t queued_to_send = 0;           // instrument messages waiting for the mailbox
        uint64_t source_position = 0;        // stream bytes produced since the last reset
        uint64_t sink_bytes = 0;             // stream bytes received
        std::string sink_digest;             // XXH3-64 of every byte received, 16 hex digits
        bool mute = false, removed = false;
        uint64_t slow_ns = 0;
        std::optional<uint32_t> short_count;
    };
    State state() const;
    // The instrument sends these bytes (header first) as a message of its own; the header's channel
    // code is set to 0 (message) or 15 (event).
    void send_message(std::vector<uint8_t> bytes);
    void send_event(std::vector<uint8_t> bytes);
    // Faults: a mute instrument ignores every notification that comes while it is mute (a slow one
    // still answers the one it took before); a slow one waits before each answer; a short count
    // makes each stream transfer move at most `bytes` and report `bytes` as its count.
    void set_mute(bool mute);
    void set_slow(uint64_t kernel_ns);
    void set_short_count(std::optional<uint32_t> bytes);
    // Tells the host again that the stream is ready (command 5 for reads, 13 for writes).
    void report_ready(bool read, bool write);
    // Surprise removal: the function stops answering (reads all ones, writes dropped, no interrupts).
    void remove();
    // Register window contents (4-byte registers); empty without a window.
    std::vector<uint32_t> window() const;
    bool set_window_register(uint32_t offset, uint32_t value);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qor::machine
