/*
 * Checks the KQV20 bridge control against a fake SMBus that holds the registers, logs each
 * transaction and can be told to answer with failures. Two tables run routing and clearing through
 * the nine combinations of off, up and down on the two bridges, comparing the whole register map
 * so that a disturbed neighbour line shows up. The remaining tests fix the bytes on the wire, the
 * refusal of bad segments and lines, the translation of driver statuses and the exact matching of
 * the chassis key.
 */
#include "svc/smbop_chassis.h"

#include <gtest/gtest.h>

#include "qorsvctest/fake_smbus.h"
#include "qorpxi/pxisa_trig.h"

namespace qor::svc {
namespace {

using test::FakeSmbus;

enum class Drive { off, up, down, off_down };  // off_down: disabled with the direction bit set

uint16_t set_line(uint16_t word, int n, Drive d) {
    const bool dir = d == Drive::down || d == Drive::off_down;
    const bool en = d == Drive::off || d == Drive::off_down;
    word = uint16_t((word & ~(1u << n) & ~(1u << (8 + n))) | (dir << n) | (en << (8 + n)));
    return word;
}

// Other lines carry a pattern of their own, which every write must preserve.
constexpr uint16_t kBackground0 = 0x3C5A;
constexpr uint16_t kBackground1 = 0xA5C3;

// Goes through the public factory, so the tests also depend on the key and on the binding of name,
// address and entry point.
std::unique_ptr<SmbOpChassis> kqv20() {
    return create_smbop_chassis("KQV20QOR Instruments Corporation", "SM1", "addr:7", FakeSmbus::entry());
}

// The order matters: the outcome strings are indexed by 3 * (bridge 0 state) + (bridge 1 state).
// State 5, for example, is bridge 0 up and bridge 1 down.
constexpr Drive kStates[] = {Drive::off, Drive::up, Drive::down};

struct RouteRow {
    int from, to;
    const char* outcome;  // per (bridge 0, bridge 1) in kStates x kStates order: W write, C -6
    int reg;
    bool down;
};

// In the first row, state 2 is a conflict because bridge 1 already drives segment 2 from segment
// 3, and states 6 to 8 because bridge 0 runs the other way. State 3 already holds the wanted route
// and is still written, not refused.
const RouteRow kRouteRows[] = {
    {1, 2, "WWCWWCCCC", 0x1C, false},
    {2, 1, "WWWCCCWWW", 0x1C, true},
    {2, 3, "WWCWWCWWC", 0x1E, false},
    {3, 2, "WCWCCCWCW", 0x1E, true},
};

TEST(SmbOpKQV20, RouteLineConflictTable) {
    for (const auto& row : kRouteRows) {
        // The lowest, a middle and the highest line, to catch shifts that are wrong at the ends of
        // the byte.
        for (int n : {0, 4, 7}) {
            for (int i = 0; i < 9; ++i) {
                SCOPED_TRACE(testing::Message() << row.from << "->" << row.to << " line " << n << " state " << i);
                FakeSmbus bus;
                bus.registers[0x1C] = set_line(kBackground0, n, kStates[i / 3]);
                bus.registers[0x1E] = set_line(kBackground1, n, kStates[i % 3]);
                const auto before = bus.registers;
                auto op = kqv20();
                const int status = op->RouteLine(Segment(row.from), Line(n), Segment(row.to), Line(n));
                // An assertion that stops the test, because the log entries are indexed right
                // after it.
                ASSERT_EQ(bus.reads(), 2);
                EXPECT_EQ(bus.log[0].command, 0x1C);
                EXPECT_EQ(bus.log[1].command, 0x1E);
                if (row.outcome[i] == 'C') {
                    EXPECT_EQ(status, PXISA_TRIG_ROUTED);
                    EXPECT_EQ(bus.writes(), 0);
                    EXPECT_EQ(bus.registers, before);
                    continue;
                }
                EXPECT_EQ(status, 0);
                ASSERT_EQ(bus.writes(), 1);
                auto expected = before;
                // Only the routed line may differ from the earlier word; the background pattern
                // and the other register must be unchanged.
                expected[row.reg] = set_line(before.at(row.reg), n, row.down ? Drive::down : Drive::up);
                EXPECT_EQ(bus.registers, expected);
                EXPECT_EQ(bus.log[2].command, row.reg);
            }
        }
    }
}

struct ClearRow {
    int segment;
    const char* outcome;  // per state pair: '-' nothing written, '0' bridge 0 cleared, '1' bridge 1
};

// For segment 2, state 2 clears bridge 1 and state 3 clears bridge 0. In state 5 both bridges
// drive the segment and only bridge 0 is cleared. Segments 0 and 4 touch no bridge, so nothing is
// written.
const ClearRow kClearRows[] = {
    {1, "------000"}, {3, "-1--1--1-"}, {2, "--1000--1"}, {4, "---------"}, {0, "---------"},
};

TEST(SmbOpKQV20, ClearLineTable) {
    for (const auto& row : kClearRows) {
        for (int n : {0, 3, 7}) {
            for (int i = 0; i < 9; ++i) {
                SCOPED_TRACE(testing::Message() << "segment " << row.segment << " line " << n << " state " << i);
                FakeSmbus bus;
                bus.registers[0x1C] = set_line(kBackground0, n, kStates[i / 3]);
                bus.registers[0x1E] = set_line(kBackground1, n, kStates[i % 3]);
                auto expected = bus.registers;
                auto op = kqv20();
                // Clearing a line that nobody drives is a success too, so the status is 0 in every
                // state.
                EXPECT_EQ(op->ClearLine(Segment(row.segment), Line(n)), 0);
                EXPECT_EQ(bus.reads(), 2);
                if (row.outcome[i] == '-') {
                    EXPECT_EQ(bus.writes(), 0);
                } else {
                    const int reg = row.outcome[i] == '0' ? 0x1C : 0x1E;
                    // Off also resets the direction bit, so a line cleared from down must not keep
                    // it.
                    expected[reg] = set_line(expected[reg], n, Drive::off);
                    EXPECT_EQ(bus.writes(), 1);
                }
                EXPECT_EQ(bus.registers, expected);
            }
        }
    }
}

TEST(SmbOpKQV20, DisabledLineWithDirectionBitIsNotDriven) {
    FakeSmbus bus;
    bus.registers[0x1C] = set_line(0xFF00, 2, Drive::off_down);
    bus.registers[0x1E] = set_line(0xFF00, 2, Drive::off_down);
    auto op = kqv20();
    EXPECT_EQ(op->ClearLine(Segment(1), Line(2)), 0);
    EXPECT_EQ(op->ClearLine(Segment(2), Line(2)), 0);
    EXPECT_EQ(bus.writes(), 0);
    EXPECT_EQ(op->RouteLine(Segment(1), Line(2), Segment(2), Line(2)),
              0);  // no bridge drives against it
    // Routing up must reset the stale direction bit as well as enable the line, giving 0xFB00.
    EXPECT_EQ(bus.registers[0x1C], set_line(0xFF00, 2, Drive::up));
}

TEST(SmbOpKQV20, TransactionsCarryModuleAddressAndProtocol) {
    FakeSmbus bus;
    auto op = kqv20();
    // Bridge 1 joins segments 2 and 3, so the two reads are followed by a write to 0x1E.
    ASSERT_EQ(op->RouteLine(Segment(2), Line(6), Segment(3), Line(6)), 0);
    ASSERT_EQ(bus.log.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        const auto& t = bus.log[i];
        EXPECT_EQ(t.name, "SM1");
        EXPECT_EQ(t.address_info, "addr:7");
        EXPECT_EQ(t.protocol, SMBUS_READ_WORD);
        EXPECT_EQ(t.address, 0x58);
        EXPECT_EQ(t.pec, 0);
        EXPECT_EQ(t.wr_count, 0);
    }
    const auto& w = bus.log[2];
    EXPECT_EQ(w.protocol, SMBUS_WRITE_WORD);
    EXPECT_EQ(w.address, 0x58);
    EXPECT_EQ(w.command, 0x1E);
    EXPECT_EQ(w.pec, 0);
    EXPECT_EQ(w.wr_count, 2);
    EXPECT_EQ(w.rd_count_in, 0);
    EXPECT_EQ(w.wr, (std::vector<uint8_t>{0x00, 0xBF}));
}

// The examples a reader of the register layout would check first.
TEST(SmbOpKQV20, RouteUpwardFromPowerOnWritesOnlyThatLine) {
    FakeSmbus bus;
    auto op = kqv20();
    EXPECT_EQ(op->RouteLine(Segment(1), Line(4), Segment(2), Line(4)), 0);
    EXPECT_EQ(bus.log.back().wr, (std::vector<uint8_t>{0x00, 0xEF}));
    EXPECT_EQ(bus.registers[0x1E], 0xFF00);
}

TEST(SmbOpKQV20, RouteBackAcrossABridgeInUseIsAConflict) {
    FakeSmbus bus;
    bus.registers[0x1C] = 0xEF00;
    auto op = kqv20();
    EXPECT_EQ(op->RouteLine(Segment(2), Line(4), Segment(1), Line(4)), PXISA_TRIG_ROUTED);
    EXPECT_EQ(bus.writes(), 0);
}

// One source may have two destinations: bridge 0 runs down to segment 1 and bridge 1 up to segment
// 3, and neither drives segment 2.
TEST(SmbOpKQV20, SegmentTwoMayFeedBothNeighbours) {
    FakeSmbus bus;
    auto op = kqv20();
    EXPECT_EQ(op->RouteLine(Segment(2), Line(1), Segment(1), Line(1)), 0);
    EXPECT_EQ(op->RouteLine(Segment(2), Line(1), Segment(3), Line(1)), 0);
    EXPECT_EQ(test::drivers_of(bus.registers, 1, 1), 1);
    EXPECT_EQ(test::drivers_of(bus.registers, 3, 1), 1);
    EXPECT_EQ(test::drivers_of(bus.registers, 2, 1), 0);
}

TEST(SmbOpKQV20, PairWithoutABridgeAnswersMinusOneAfterTheReads) {
    // Segments 1 and 3 are two hops apart, and one call programs a single bridge. The other pairs
    // name the same segment twice or a segment the chassis lacks.
    const int pairs[][2] = {{1, 3}, {3, 1}, {1, 1}, {2, 2}, {0, 1}, {4, 3}, {-1, 2}};
    for (const auto& p : pairs) {
        FakeSmbus bus;
        auto op = kqv20();
        EXPECT_EQ(op->RouteLine(Segment(p[0]), Line(0), Segment(p[1]), Line(0)), -1) << p[0] << "->" << p[1];
        EXPECT_EQ(bus.reads(), 2);
        EXPECT_EQ(bus.writes(), 0);
    }
}

TEST(SmbOpKQV20, LineOutsideTheByteIsRefusedWithoutWriting) {
    for (int n : {-1, 8, 15, 1 << 20}) {
        FakeSmbus bus;
        auto op = kqv20();
        EXPECT_EQ(op->RouteLine(Segment(1), Line(n), Segment(2), Line(n)), -1);
        // Routing is refused but clearing succeeds, as a line that does not exist cannot be
        // driven.
        EXPECT_EQ(op->ClearLine(Segment(2), Line(n)), 0);
        EXPECT_EQ(bus.writes(), 0);
        EXPECT_EQ(bus.registers[0x1C], 0xFF00);
    }
}

// A read that fails stops the operation before anything is written: a word built on it would
// disable every other line of that register (a failed read once stood for 0xFF00) or miss the
// conflict that the unread register holds.
TEST(SmbOpKQV20, FailedReadFailsTheOperationAndWritesNothing) {
    struct Row {
        int32_t status0, status1;  // the driver's answers to the reads of 0x1C and 0x1E
        int expected;              // 0: both reads succeeded
        // A failed first read must also prevent the second, hence 1 in those rows.
        int reads;
    } rows[] = {
        {-1, 0, PXISA_TRIG_NOT_COMPLETED, 1},
        {0, -1, PXISA_TRIG_NOT_COMPLETED, 2},
        {SM_ERROR_MUTEX_TIMEOUT, 0, PXISA_TRIG_NOT_COMPLETED, 1},
        {SM_ERROR_MUTEX, 0, PXISA_TRIG_NOT_COMPLETED, 1},
        {0, -8, PXISA_TRIG_FAULTED, 2},
        {0x10000, 0, 0, 2},  // only the low 16 bits count
        {0x10001, 0x20000, PXISA_TRIG_NOT_COMPLETED, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.status0 << "/" << row.status1);
        // Both operations share the rule, so each row runs once as a route and once as a clear.
        for (int op_kind = 0; op_kind < 2; ++op_kind) {
            FakeSmbus bus;
            // Line 2 routed 1 to 2 and line 5 routed 3 to 2 beforehand.
            bus.registers[0x1C] = set_line(0xFF00, 2, Drive::up);
            bus.registers[0x1E] = set_line(0xFF00, 5, Drive::down);
            const auto before = bus.registers;
            bus.read_status = {row.status0, row.status1};
            auto op = kqv20();
            // Route 2 to 3 on line 4 (writes 0x1E when both reads succeed); clear 2:2 (writes 0x1C).
            const int status = op_kind == 0 ? op->RouteLine(Segment(2), Line(4), Segment(3), Line(4))
                                            : op->ClearLine(Segment(2), Line(2));
            EXPECT_EQ(status, row.expected);
            EXPECT_EQ(bus.reads(), row.reads);
            // Comparing the registers as well as the write count shows that the earlier routes
            // survive a failure.
            if (row.expected != 0) {
                EXPECT_EQ(bus.writes(), 0);
                EXPECT_EQ(bus.registers, before);
            } else {
                EXPECT_EQ(bus.writes(), 1);
            }
        }
    }
}

TEST(SmbOpKQV20, WriteStatusBecomesATriggerStatus) {
    // The driver's own codes would name another cause: -7 "held by another label", -6 "routed".
    const std::pair<int32_t, int> rows[] = {
        {-8, -8}, {-1, -1},     {-7, -1},      {-6, -1},     {-101, -1},
        {5, -1},  {0x10000, 0}, {0x1FFFF, -1}, {0x8000, -1}, {int32_t(0xFFF8FFF8), -8},  // -8 in the low 16 bits
    };
    // Each status is checked three ways: through a route, through a clear and on bus_status
    // directly.
    for (const auto& [driver, expected] : rows) {
        FakeSmbus bus;
        bus.write_status = {driver};
        auto op = kqv20();
        EXPECT_EQ(op->RouteLine(Segment(1), Line(0), Segment(2), Line(0)), expected) << driver;
        FakeSmbus bus2;
        // Segment 1 must be driven beforehand; on an idle line the clear would write nothing and
        // return 0 without meeting the write status.
        bus2.registers[0x1C] = set_line(0xFF00, 0, Drive::down);
        bus2.write_status = {driver};
        auto op2 = kqv20();
        EXPECT_EQ(op2->ClearLine(Segment(1), Line(0)), expected) << driver;
        EXPECT_EQ(bus_status(driver), expected);
    }
}

TEST(SmbOpFactories, KeyIsMatchedExactly) {
    FakeSmbus bus;
    EXPECT_EQ(SmbOpFactories().size(), 1u);
    EXPECT_EQ(SmbOpFactories().count("KQV20QOR Instruments Corporation"), 1u);
    // Each key is a near miss: spaces removed, another case, vendor first, model alone, empty, and
    // a longer model name.
    for (const char* key : {"KQV20QORInstrumentsCorporation", "kqv20QOR Instruments Corporation",
                            "QOR Instruments CorporationKQV20", "KQV20", "", "KQV20AQOR Instruments Corporation"}) {
        EXPECT_EQ(create_smbop_chassis(key, "n", "a", FakeSmbus::entry()), nullptr) << key;
    }
    auto op = kqv20();
    ASSERT_NE(op, nullptr);
    // The type is checked as well, since a non-null object alone does not prove which bridge
    // control was built.
    EXPECT_NE(dynamic_cast<SmbOpKQV20*>(op.get()), nullptr);
    EXPECT_EQ(op->name, "SM1");
    EXPECT_EQ(op->address_info, "addr:7");
    EXPECT_EQ(op->smbus_operation, FakeSmbus::entry());
}

}  // namespace
}  // namespace qor::svc
