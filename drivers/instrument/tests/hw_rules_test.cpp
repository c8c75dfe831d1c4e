// The driver's kernel-free rules: which start-up descriptors it takes, window bounds, DMA limit,
// and how much text an event-log entry holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw_rules.h"

namespace {

using qorpxi::DescKind;
using qorpxi::ResourcePlan;

constexpr DescKind M = DescKind::memory, I = DescKind::interrupt, O = DescKind::other;

// One descriptor list and the plan expected from it. The outcome and the warning are compared in
// every row; interrupt (a descriptor index) and window only when the outcome is ok, so their
// values in the failing rows check nothing.
struct PlanCase {
    std::vector<DescKind> kinds;
    ResourcePlan::Outcome outcome;
    bool warned;
    uint32_t interrupt;
    bool window;
};

TEST(ResourcePlan, TakesTheDescriptorsByPosition) {
    const PlanCase cases[] = {
        {{M, O, M, O, I}, ResourcePlan::ok, false, 4, false},
        {{M, O, M, O, M, O, I}, ResourcePlan::ok, true, 6, true},
        {{M, O, M, O, O, O, I}, ResourcePlan::ok, true, 6, false},
        // Descriptors 1, 3 and 5 are never looked at.
        {{M, I, M, I, I}, ResourcePlan::ok, false, 4, false},
        {{M, M, M, M, M, M, I}, ResourcePlan::ok, true, 6, true},
        {{O, O, M, O, I}, ResourcePlan::desc0_not_memory, false, 4, false},
        {{M, O, I, O, I}, ResourcePlan::desc2_not_memory, false, 4, false},
        {{M, O, M, O, M}, ResourcePlan::too_few, true, 4, false},
        {{M, O, M, O, M, I}, ResourcePlan::too_few, true, 4, false},
        {{M, O, M, O}, ResourcePlan::too_few, true, 4, false},
        {{M, O}, ResourcePlan::desc2_not_memory, false, 4, false},
        {{}, ResourcePlan::desc0_not_memory, false, 4, false},
        {{M, O, M, O, M, I, M}, ResourcePlan::desc6_not_interrupt, true, 4, false},
        {{M, O, M, O, M, I, O, I}, ResourcePlan::desc6_not_interrupt, true, 4, false},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const PlanCase& c = cases[n];
        SCOPED_TRACE(n);
        int looked_past = 0;
        ResourcePlan p = qorpxi::plan_resources(uint32_t(c.kinds.size()), [&](uint32_t i) {
            // Counts calls with an index past the end of the list. Such a call is answered with an
            // interrupt, the kind that would let a short list pass: with {M, O, M, O}, an
            // unchecked look at index 4 would find one.
            if (i >= c.kinds.size()) ++looked_past;
            return i < c.kinds.size() ? c.kinds[i] : DescKind::interrupt;
        });
        EXPECT_EQ(looked_past, 0);
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(p.warned_desc4, c.warned);
        if (p.outcome == ResourcePlan::ok) {
            EXPECT_EQ(p.interrupt, c.interrupt);
            EXPECT_EQ(p.window, c.window);
        }
    }
}

TEST(WindowBounds, TransfersAndRegistersNeverWrap) {
    EXPECT_TRUE(qorpxi::transfer_fits(4088, 8, 4096));
    EXPECT_FALSE(qorpxi::transfer_fits(4092, 8, 4096));
    // In 32 bits, 0xFFFFFFFC + 8 wraps to 4, which would look well inside the window.
    EXPECT_FALSE(qorpxi::transfer_fits(0xFFFFFFFC, 8, 4096));
    // The wrapped sum here is 0xFFFFFFFE, still below the size, so comparing the sum alone would
    // accept it.
    EXPECT_FALSE(qorpxi::transfer_fits(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));
    // An empty transfer may start exactly at the end.
    EXPECT_TRUE(qorpxi::transfer_fits(4096, 0, 4096));
    // The whole position counts: 4 GiB + 8 is not offset 8.
    EXPECT_FALSE(qorpxi::transfer_fits(0x100000008ull, 4, 4096));
    EXPECT_FALSE(qorpxi::transfer_fits(0x100000000ull, 0, 4096));
    EXPECT_TRUE(qorpxi::register_fits(4095, 4096));
    EXPECT_FALSE(qorpxi::register_fits(4096, 4096));
    EXPECT_FALSE(qorpxi::register_fits(0xFFFFFFFC, 4096));
    // Offset 0 lies inside a 2-byte window and is still refused, so an offset below the size is
    // not enough.
    EXPECT_FALSE(qorpxi::register_fits(0, 2));
}

TEST(DmaLimit, WrapsBelowTwentyFourBytes) {
    EXPECT_EQ(qorpxi::dma_max_length(256), 19u * 4096);  // (256 - 24) / 12 = 19
    // (512 - 24) / 12 gives 40, which is capped at 32.
    EXPECT_EQ(qorpxi::dma_max_length(512), 32u * 4096);
    EXPECT_EQ(qorpxi::dma_max_length(24), 0u);
    // 8 - 24 wraps as an unsigned value, so the quotient is huge and the cap of 32 applies.
    EXPECT_EQ(qorpxi::dma_max_length(8), 32u * 4096);
    EXPECT_EQ(qorpxi::message_size(264), 256u);
}

TEST(LogText, AnEntryHoldsWhatFitsAfterItsPacket) {
    // Text is counted in two-byte units: (240 - 48) / 2 = 96. The single byte left in the next
    // case holds none.
    EXPECT_EQ(qorpxi::log_text_units(48, 240), 96u);
    EXPECT_EQ(qorpxi::log_text_units(48, 49), 0u);
    EXPECT_EQ(qorpxi::log_text_units(48, 48), 0u);
    // The packet alone exceeds the entry; an unsigned 48 - 240 would wrap to a huge count instead
    // of 0.
    EXPECT_EQ(qorpxi::log_text_units(240, 48), 0u);
}

}  // namespace
