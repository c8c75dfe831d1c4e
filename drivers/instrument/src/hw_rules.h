// The instrument driver's rules that need no kernel: which start-up resource descriptors it takes,
// and whether an access stays inside the registers window. Plain C++ so that unit tests reach them.
#pragma once

#include <stdint.h>

namespace qorpxi {

enum class DescKind : uint8_t { memory, interrupt, other };

// What map_hardware makes of the translated descriptors. Descriptors 1, 3 and 5 are never looked
// at; one at or beyond the count is neither memory nor interrupt.
struct ResourcePlan {
    enum Outcome : uint8_t { ok, desc0_not_memory, desc2_not_memory, too_few, desc6_not_interrupt };
    Outcome outcome = ok;
    bool warned_desc4 = false;  // descriptor 4 was not the interrupt
    uint32_t interrupt = 4;     // index of the interrupt descriptor
    bool window = false;        // descriptor 4 is the registers window
};

// kind_at(i) for i < count; the caller's descriptors stay the caller's.
template <class KindAt>
ResourcePlan plan_resources(uint32_t count, KindAt kind_at) {
    auto kind = [&](uint32_t i) { return i < count ? kind_at(i) : DescKind::other; };
    ResourcePlan p;
    if (kind(0) != DescKind::memory) {
        p.outcome = ResourcePlan::desc0_not_memory;
        return p;
    }
    if (kind(2) != DescKind::memory) {
        p.outcome = ResourcePlan::desc2_not_memory;
        return p;
    }
    if (kind(4) == DescKind::interrupt) return p;
    p.warned_desc4 = true;
    if (count < 7) {
        p.outcome = ResourcePlan::too_few;
        return p;
    }
    if (kind(6) != DescKind::interrupt) {
        p.outcome = ResourcePlan::desc6_not_interrupt;
        return p;
    }
    p.interrupt = 6;
    p.window = kind(4) == DescKind::memory;
    return p;
}

// A transfer of `length` bytes at the file position `offset` fits a window of `window` bytes. The
// whole position counts (4 GiB + x is not x); the sum cannot wrap.
constexpr bool transfer_fits(uint64_t offset, uint32_t length, uint32_t window) {
    return offset <= window && offset + length <= window;
}

// The register a control names (offset / 4) lies wholly inside the window.
constexpr bool register_fits(uint32_t offset, uint32_t window) { return uint64_t(offset / 4) * 4 + 4 <= window; }

// Largest message size the driver may report for a mailbox of `length` bytes (8 header bytes).
constexpr uint32_t message_size(uint32_t mailbox_length) { return mailbox_length - 8; }

// The DMA transfer limit: min((message size - 24) / 12, 32) pages, computed unsigned, so that a
// message size below 24 wraps to a huge quotient and yields 32 pages.
constexpr uint32_t dma_max_length(uint32_t msg_size) {
    uint32_t pages = (msg_size - 24u) / 12u;
    return (pages < 32u ? pages : 32u) * 4096u;
}

// UTF-16 code units of a text (terminator included) that an error-log entry of at most
// `max_entry` bytes holds after `header` bytes; 0 when not even the terminator fits.
constexpr uint32_t log_text_units(uint32_t header, uint32_t max_entry) {
    return max_entry > header ? (max_entry - header) / 2 : 0;
}

}  // namespace qorpxi
