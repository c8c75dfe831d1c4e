// The PXI Express trigger manager keeps its record equal to what the bridges drive: under bus
// failures (each failing call says so and stores nothing it did not do), in the cases where the
// classic clear rules took another session's route away, and over random sequences from several
// sessions, with and without failures, checked after every step against a model of the bridges.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pxie_fakes.h"
#include "sessions_core.h"

namespace qor::pxie {
namespace {

constexpr char kQor[] = "QOR Instruments Corporation";
constexpr std::array<uint8_t, 4> kIdle = {0xFF, 0xFF, 0xFF, 0xFF};

class PxieTruth : public ::testing::Test {
protected:
    void SetUp() override {
        hw.add(1, {kQor, "KQV20A", "SN1"});
        hw.registers["bus1"] = kIdle;
    }
    int32_t open(const char* label) {
        int32_t s = 0;
        EXPECT_EQ(tm.OpenChassis(1, label, &s), PXISA_TRIG_SUCCESS) << label;
        return s;
    }
    int32_t reserve(int32_t s, int seg, int line) { return tm.SetReservation(s, Segment(seg), Line(line), 1); }
    int32_t route(int32_t s, int from, int to, int line) {
        return tm.SetRoute(s, Segment(from), Line(line), Segment(to), Line(line));
    }
    int32_t clear_route(int32_t s, int seg, int line) { return tm.ClearRoute(s, Segment(seg), Line(line)); }
    std::string disagreement() const { return Disagreement(store.records[0], hw.registers.at("bus1"), start); }
    std::vector<int> drivers(int seg, int line) const { return Drivers(hw.registers.at("bus1"), seg, line); }
    int32_t source(int32_t s, int seg, int line) {
        int32_t state = 0, sseg = -1, sline = -1;
        EXPECT_EQ(tm.GetLineInformation(s, Segment(seg), Line(line), &state, &sseg, &sline, nullptr), 0);
        return sseg;
    }
    std::string snapshot() const {
        return std::string(reinterpret_cast<const char*>(store.records), sizeof store.records);
    }

    TrigMgrInfo table{};
    MemoryStore store;
    FakeHardware hw;
    TriggerManager tm{table, store, hw};
    std::array<uint8_t, 4> start = kIdle;
};

// A write that did not reach the bridge was ignored: the line was reported routed, and later
// from "0:0".
TEST_F(PxieTruth, FailedWriteLeavesTheLineReservedAndTheCallFails) {
    const int32_t a = open("A");
    ASSERT_EQ(reserve(a, 2, 4), 0);
    const std::string before = snapshot();
    hw.fail_on = hw.transactions + 3;  // read, read, write: the write fails
    EXPECT_EQ(route(a, 1, 2, 4), kBusFailure);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(disagreement(), "");
    hw.failing = 3;  // three failed transactions: each call fails at its first read
    for (int i = 0; i < 3; ++i) EXPECT_EQ(route(a, 1, 2, 4), kBusFailure);
    EXPECT_EQ(snapshot(), before);
    hw.fail_writes = true;  // as a driver whose SMBus mutex another process holds
    EXPECT_EQ(route(a, 1, 2, 4), kBusFailure);
    EXPECT_EQ(snapshot(), before);
    hw.fail_writes = false;
    EXPECT_EQ(route(a, 1, 2, 4), 0);
    EXPECT_EQ(source(a, 2, 4), 1);
    EXPECT_EQ(disagreement(), "");
}

// A clear that did not reach the bridge was stored as done: the next route onto the line gave it a
// second driver.
TEST_F(PxieTruth, FailedClearKeepsTheRouteAndNoLineGetsTwoDrivers) {
    const int32_t a = open("A");
    const int32_t b = open("B");
    ASSERT_EQ(reserve(a, 2, 4), 0);
    ASSERT_EQ(route(a, 3, 2, 4), 0);
    hw.failing = 5;
    EXPECT_EQ(clear_route(a, 2, 4), kBusFailure);
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(4), 0), PXISA_TRIG_ROUTED);
    EXPECT_EQ(reserve(b, 2, 4), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(route(b, 1, 2, 4), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(a), kBusFailure);
    EXPECT_EQ(disagreement(), "");
    hw.failing = 0;
    EXPECT_EQ(clear_route(a, 2, 4), 0);
    EXPECT_EQ(tm.SetReservation(a, Segment(2), Line(4), 0), 0);
    EXPECT_EQ(reserve(b, 2, 4), 0);
    EXPECT_EQ(route(b, 1, 2, 4), 0);
    EXPECT_EQ(drivers(2, 4), std::vector<int>{1});
    EXPECT_EQ(source(b, 2, 4), 1);
    EXPECT_EQ(disagreement(), "");
}

// A clear of everything whose second register write fails keeps what the first one did, and the
// session keeps the lines the second bridge still drives.
TEST_F(PxieTruth, ClearAllStoppedHalfWayKeepsWhatStillDrives) {
    const int32_t a = open("A");
    ASSERT_EQ(reserve(a, 2, 1), 0);
    ASSERT_EQ(route(a, 1, 2, 1), 0);
    ASSERT_EQ(reserve(a, 3, 2), 0);
    ASSERT_EQ(route(a, 2, 3, 2), 0);
    ASSERT_EQ(reserve(a, 1, 5), 0);
    // Read, read, write 0x1C, write 0x1E: the fourth fails.
    hw.fail_on = hw.transactions + 4;
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(a), kBusFailure);
    EXPECT_EQ(drivers(2, 1), std::vector<int>{}) << "bridge 0 was cleared";
    EXPECT_EQ(drivers(3, 2), std::vector<int>{2}) << "bridge 1 still drives";
    EXPECT_EQ(disagreement(), "");
    int32_t state = -1;
    char label[kLabelOutput];
    ASSERT_EQ(tm.GetLineInformation(a, Segment(3), Line(2), &state, nullptr, nullptr, label), 0);
    EXPECT_EQ(state, kPXISA_Trig_Routed);
    ASSERT_EQ(tm.GetLineInformation(a, Segment(2), Line(1), &state, nullptr, nullptr, label), 0);
    EXPECT_EQ(state, kPXISA_Trig_NotReserved);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(a), 0);
    EXPECT_EQ(hw.registers["bus1"][3], 0xFF);
    EXPECT_EQ(disagreement(), "");
}

// Clears and routes that the classic rules let take another session's route away (its source was
// then reported as 0:0) or give a line a second driver, with no bus failure at all.
TEST_F(PxieTruth, ClearsAndRoutesLeaveOtherSessionsRoutesAlone) {
    // Set-up steps, by session 'A' or 'B': reserve segment:line, or route from:to on the line.
    struct Step {
        char who;
        int from, to;  // reserve: from 0
    };
    struct Case {
        const char* what;
        int line;
        std::vector<Step> setup;
        int clear_route;  // A's ClearRoute of this segment, or 0 for A's ClearAllRoutesAndReservations
        int seg, from;    // B's routed line on `line`, still driven from `from`
    };
    const Case cases[] = {
        {"clear all of a session that reserved only the segment 2 source of a route onto segment 1",
         3,
         {{'A', 0, 2}, {'B', 0, 1}, {'B', 2, 1}},
         0,
         1,
         2},
        {"clear all of a session that reserved the segment 1 source of a route onto segment 2",
         6,
         {{'A', 0, 1}, {'B', 0, 2}, {'B', 1, 2}},
         0,
         2,
         1},
        {"clear all of a session that reserved the segment 3 source of a route onto segment 2",
         0,
         {{'A', 0, 3}, {'B', 0, 2}, {'B', 3, 2}},
         0,
         2,
         3},
        {"clear all of a session holding segments 1 and 2 of a line that feeds another's segment 3",
         2,
         {{'A', 0, 1}, {'A', 0, 2}, {'B', 0, 3}, {'B', 2, 3}},
         0,
         3,
         2},
        {"clear all of a session whose segment 2 route from 3 feeds another's route onto segment 1",
         7,
         {{'A', 0, 2}, {'A', 3, 2}, {'B', 0, 1}, {'B', 2, 1}},
         0,
         1,
         2},
        {"clear route of a reserved segment 1 line that is the source of a route onto segment 2",
         4,
         {{'A', 0, 1}, {'B', 0, 2}, {'B', 1, 2}},
         1,
         2,
         1},
        {"clear route of a reserved segment 3 line that is the source of a route onto segment 2",
         1,
         {{'A', 0, 3}, {'B', 0, 2}, {'B', 3, 2}},
         3,
         2,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), 0);
        hw.registers["bus1"] = kIdle;
        const int32_t a = open("A");
        const int32_t b = open("B");
        for (const Step& step : c.setup) {
            const int32_t s = step.who == 'A' ? a : b;
            ASSERT_EQ(step.from == 0 ? reserve(s, step.to, c.line) : route(s, step.from, step.to, c.line), 0);
        }
        EXPECT_EQ(c.clear_route ? clear_route(a, c.clear_route, c.line) : tm.ClearAllRoutesAndReservations(a), 0);
        EXPECT_EQ(drivers(c.seg, c.line), std::vector<int>{c.from});
        EXPECT_EQ(source(b, c.seg, c.line), c.from);
        EXPECT_EQ(disagreement(), "");
    }
}

// Bridges that already drive a line when the chassis is first opened (left from before the table
// was made): a route onto it from the other side is refused instead of making two drivers.
TEST_F(PxieTruth, ARouteAgainstADriveFoundAtOpenIsRefused) {
    start = {0xEF, 0xEF, 0xFF, 0xFF};  // bridge 0 drives segment 2's line 4 from segment 1
    hw.registers["bus1"] = start;
    const int32_t a = open("A");
    ASSERT_EQ(reserve(a, 2, 4), 0);
    hw.writes.clear();
    EXPECT_EQ(route(a, 3, 2, 4), PXISA_TRIG_ROUTED);
    EXPECT_TRUE(hw.writes.empty());
    EXPECT_EQ(route(a, 1, 2, 4), 0) << "the same drive from the same side is taken over";
    EXPECT_EQ(disagreement(), "");
}

// The whole-table clear used to empty every record even when a chassis' bridges did not take it.
TEST_F(PxieTruth, WholeTableClearThatDidNotReachABridgeKeepsItsRecord) {
    const int32_t a = open("A");
    ASSERT_EQ(reserve(a, 1, 3), 0);
    ASSERT_EQ(route(a, 2, 1, 3), 0);
    ASSERT_EQ(reserve(a, 3, 3), 0);
    ASSERT_EQ(route(a, 2, 3, 3), 0);
    hw.fail_on = hw.transactions + 2;  // 0x1C is cleared, 0x1E is not
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), kBusFailure);
    EXPECT_EQ(drivers(3, 3), std::vector<int>{2});
    EXPECT_EQ(disagreement(), "");
    EXPECT_EQ(store.records[0].ucLineStatus[0][3], kPXISA_Trig_Reserved) << "its route is gone";
    EXPECT_EQ(store.records[0].ucLineStatus[2][3], kPXISA_Trig_Routed);
    EXPECT_EQ(tm.ClearAllRoutesAndReservations(kClearWholeTable), 0);
    EXPECT_EQ(snapshot(), std::string(sizeof store.records, '\0'));
}

// ---- Random sequences against a model

enum Drive { kOff, kUp, kDown };

// What the manager should make of one KQV20A: line states and holders by session, the drive of
// each bridge on each line, and the bus, whose next `failing` transactions fail, and the one
// numbered `fail_on` (a failure in the middle of a call, at a write as well as at a read).
struct Model {
    int state[3][8] = {};
    int holder[3][8] = {};  // session, 0 when free
    Drive bridge[2][8] = {};
    bool closed[4] = {};
    unsigned failing = 0;
    int count = 0;
    int fail_on = -1;

    bool transaction() {
        if (++count == fail_on) return false;
        if (failing == 0) return true;
        --failing;
        return false;
    }
    bool reads() { return transaction() && transaction(); }

    // The bridge and the segment it drives on line n, from the drives.
    Segment driven(int b, int n) const {
        if (bridge[b][n] == kUp) return Segment(b + 2);
        if (bridge[b][n] == kDown) return Segment(b + 1);
        return Segment(0);
    }
    int source(int seg, int n) const {
        if (seg == 1) return bridge[0][n] == kDown ? 2 : 0;
        if (seg == 3) return bridge[1][n] == kUp ? 2 : 0;
        return bridge[1][n] == kDown ? 3 : bridge[0][n] == kUp ? 1 : 0;
    }
    int& st(Segment s, int n) { return state[s.number() - 1][n]; }
    int& who(Segment s, int n) { return holder[s.number() - 1][n]; }

    int32_t reserve(int s, int seg, int n, int r) {
        if (closed[s]) return PXISA_TRIG_SESSION_CLOSED;
        if (seg < 1 || seg > 3 || n < 0 || n > 7) return PXISA_TRIG_INVALID;
        int& stt = state[seg - 1][n];
        int& h = holder[seg - 1][n];
        if (r == 0) {
            if (stt == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;
            if (stt == 0) return PXISA_TRIG_NOT_RESERVED;
            if (h != s) return PXISA_TRIG_OTHER_LABEL;
            stt = 0, h = 0;
        } else if (r == 1) {
            if (stt != 0) return h == s ? PXISA_TRIG_ALREADY_RESERVED : PXISA_TRIG_OTHER_LABEL;
            stt = kPXISA_Trig_Reserved, h = s;
        }
        return 0;
    }

    int32_t route(int s, int a, int b, int n) {
        if (closed[s]) return PXISA_TRIG_SESSION_CLOSED;
        if (a < 1 || a > 3 || b < 1 || b > 3 || n < 0 || n > 7) return PXISA_TRIG_INVALID;
        if (state[a - 1][n] == kPXISA_Trig_Routed && source(a, n) == b) return PXISA_TRIG_NOT_SUPPORTED;
        if (state[b - 1][n] == 0) return PXISA_TRIG_NOT_RESERVED;
        if (holder[b - 1][n] != s) return PXISA_TRIG_OTHER_LABEL;
        if (state[b - 1][n] == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;
        if (a - b == 1 || b - a == 1) {
            if (!reads()) return kBusFailure;
            const int br = std::min(a, b) - 1;
            const Drive d = a < b ? kUp : kDown;
            // A second driver for segment 2, or a bridge turned under the line it drives now.
            const bool conflict = (bridge[br][n] != kOff && bridge[br][n] != d) ||
                                  (b == 2 && bridge[1 - br][n] == (br == 0 ? kDown : kUp));
            if (conflict) return PXISA_TRIG_ROUTED;
            if (!transaction()) return kBusFailure;
            bridge[br][n] = d;
            state[b - 1][n] = kPXISA_Trig_Routed;
        }
        transaction(), transaction();  // the read-back
        return 0;
    }

    int32_t clear_route(int s, int seg, int n) {
        if (closed[s]) return PXISA_TRIG_SESSION_CLOSED;
        if (seg < 1 || seg > 3 || n < 0 || n > 7) return PXISA_TRIG_INVALID;
        if (state[seg - 1][n] == 0) return PXISA_TRIG_NOT_RESERVED;
        if (!reads()) return kBusFailure;
        bool stop[2] = {};
        auto feeds_route = [&](int b) {
            const Segment d = driven(b, n);
            return d != Segment(0) && d != Segment(seg) && st(d, n) == kPXISA_Trig_Routed;
        };
        if (seg == 1) stop[0] = !feeds_route(0);
        if (seg == 3) stop[1] = !feeds_route(1);
        if (seg == 2) stop[0] = driven(0, n) == Segment(2), stop[1] = driven(1, n) == Segment(2);
        for (int b = 0; b < 2; ++b) {
            if (!stop[b]) continue;
            if (!transaction()) return kBusFailure;
            bridge[b][n] = kOff;
        }
        state[seg - 1][n] = kPXISA_Trig_Reserved;
        return 0;
    }

    int32_t clear_all(int s) {
        if (!reads()) return kBusFailure;
        auto holds = [&](Segment seg, int n) { return who(seg, n) == s && st(seg, n) != 0; };
        bool stop[8][2] = {};
        for (int n = 0; n < 8; ++n) {
            // The classic rule, on enables: segment 1 and 3 lines stop their bridge, a segment 2
            // line the first bridge that passes it.
            bool on[2] = {bridge[0][n] != kOff, bridge[1][n] != kOff};
            if (holds(Segment(1), n)) stop[n][0] = true, on[0] = false;
            if (holds(Segment(2), n)) {
                if (on[0])
                    stop[n][0] = true, on[0] = false;
                else if (on[1])
                    stop[n][1] = true;
            }
            if (holds(Segment(3), n)) stop[n][1] = true;
            for (int b = 0; b < 2; ++b) {
                const Segment d = driven(b, n);
                if (d == Segment(0)) continue;
                if (holds(d, n))
                    stop[n][b] = true;
                else if (st(d, n) == kPXISA_Trig_Routed)
                    stop[n][b] = false;
            }
        }
        if (!transaction()) return kBusFailure;
        for (int n = 0; n < 8; ++n)
            if (stop[n][0]) bridge[0][n] = kOff;
        const bool second = transaction();
        for (int n = 0; n < 8; ++n)
            if (second && stop[n][1]) bridge[1][n] = kOff;
        for (int seg = 1; seg <= 3; ++seg)
            for (int n = 0; n < 8; ++n) {
                if (!holds(Segment(seg), n) || (!second && source(seg, n) != 0)) continue;
                st(Segment(seg), n) = 0, who(Segment(seg), n) = 0;
            }
        return second ? 0 : kBusFailure;
    }
};

class PxieModel : public PxieTruth {
protected:
    // A label's line as the table records it: chassis state and the first holding slot's session.
    void expect_same(const Model& m, int step) {
        const TrigChassisInfo& r = store.records[0];
        ASSERT_EQ(disagreement(), "") << "step " << step;
        for (int seg = 1; seg <= 3; ++seg)
            for (int n = 0; n < 8; ++n) {
                int holder = 0;
                for (const TrigClientInfo& c : r.clients)
                    if (c.nSession != 0 && c.ucLineStatus[seg - 1][n] != 0) {
                        holder = c.nSession;
                        break;
                    }
                ASSERT_EQ(r.ucLineStatus[seg - 1][n], m.state[seg - 1][n]) << "step " << step << " " << seg << ":" << n;
                ASSERT_EQ(holder, m.holder[seg - 1][n]) << "step " << step << " " << seg << ":" << n;
                ASSERT_EQ(LineSource(r, Segment(seg), Line(n)).segment.number(), m.source(seg, n))
                    << "step " << step << " " << seg << ":" << n;
            }
        ASSERT_EQ(hw.failing, m.failing) << "step " << step;
        ASSERT_EQ(hw.transactions, m.count) << "step " << step;
    }

    void run(unsigned seed, bool faults) {
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto chance = [&](int percent) { return pick(1, 100) <= percent; };
        auto some_seg = [&] { return chance(95) ? pick(1, 3) : pick(0, 4); };
        auto some_line = [&] { return chance(95) ? pick(0, 3) : pick(-1, 8); };
        memset(store.records, 0, sizeof store.records);
        table = TrigMgrInfo{};
        hw.failing = 0;
        hw.fail_on = -1;
        Model m;
        // Half the runs find drives left on the bridges from before the table (one per line).
        start = kIdle;
        if (seed % 2 == 0) {
            for (int n = 0; n < 8; ++n) {
                m.bridge[0][n] = Drive(pick(0, 2));
                do m.bridge[1][n] = Drive(pick(0, 2));
                while (m.bridge[0][n] == kUp && m.bridge[1][n] == kDown);
                auto set = [&](int b, Drive d) {
                    uint16_t w = uint16_t(start[2 * b] | start[2 * b + 1] << 8);
                    w = trig::with_line(w, Line(n), d == kDown, d == kOff);
                    start[2 * b] = uint8_t(w & 0xFF), start[2 * b + 1] = uint8_t(w >> 8);
                };
                set(0, m.bridge[0][n]);
                set(1, m.bridge[1][n]);
            }
        }
        hw.registers["bus1"] = start;
        const char* labels[] = {"", "A", "B", "C"};
        int32_t sessions[4] = {};
        for (int i = 1; i <= 3; ++i) ASSERT_EQ(sessions[i] = open(labels[i]), i);
        m.count = hw.transactions;
        for (int step = 0; step < 500; ++step) {
            const int who = pick(1, 3);
            const int32_t s = sessions[who];
            if (faults && chance(8)) {
                const unsigned count = unsigned(pick(1, 5));
                hw.failing += count;
                m.failing += count;
            }
            if (faults && chance(8)) hw.fail_on = m.fail_on = m.count + pick(1, 5);
            switch (pick(0, 7)) {
            case 0:
            case 1: {
                const int seg = some_seg(), n = some_line(), r = chance(95) ? pick(0, 1) : 2;
                ASSERT_EQ(tm.SetReservation(s, Segment(seg), Line(n), r), m.reserve(who, seg, n, r)) << "step " << step;
                break;
            }
            case 2:
            case 3:
            case 4: {
                const int b = some_seg(), n = some_line();
                const int a = chance(85) ? b + (chance(50) ? 1 : -1) : some_seg();
                ASSERT_EQ(tm.SetRoute(s, Segment(a), Line(n), Segment(b), Line(n)), m.route(who, a, b, n))
                    << "step " << step << " " << a << "->" << b << ":" << n;
                break;
            }
            case 5: {
                const int seg = some_seg(), n = some_line();
                ASSERT_EQ(tm.ClearRoute(s, Segment(seg), Line(n)), m.clear_route(who, seg, n)) << "step " << step;
                break;
            }
            case 6:
                if (chance(30)) {
                    ASSERT_EQ(tm.ClearAllRoutesAndReservations(s), m.clear_all(who)) << "step " << step;
                }
                break;
            case 7:
                // A session closed now and then, and opened again: closed, it may only clear.
                if (m.closed[who]) {
                    // Opening reads the bridges again; a bus that fails them fails the open.
                    int32_t again = 0;
                    const bool read = m.reads();
                    ASSERT_EQ(tm.OpenChassis(1, labels[who], &again), read ? 0 : kBusFailure) << "step " << step;
                    ASSERT_EQ(again, s);
                    m.closed[who] = !read;
                } else if (chance(30)) {
                    ASSERT_EQ(tm.CloseChassis(s), 0);
                    m.closed[who] = true;
                }
                break;
            }
            expect_same(m, step);
            if (HasFatalFailure()) return;
        }
    }
};

TEST_F(PxieModel, RandomSequencesFollowTheModel) {
    for (unsigned seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        run(seed, false);
        if (HasFatalFailure()) return;
    }
}

TEST_F(PxieModel, RandomSequencesUnderBusFaultsFollowTheModel) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        run(seed, true);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace qor::pxie
