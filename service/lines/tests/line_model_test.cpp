// Random sequences of reserve, route, clear and release from several labels, checked after every
// step against a small reference model of the line table and of the two bridges; and the same with
// the SMBus failing now and then, reads and writes, for a count of transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "chassis_fixture.h"

namespace qor::svc {
namespace {

// Up runs from the lower-numbered segment to the higher. Off has to be 0, because the
// zero-initialised bridge array relies on it, and the values must stay 0 to 2 for the random start
// states.
enum Drive { kOff, kUp, kDown };

struct Model {
    struct Line {
        int state = kPXISA_Trig_NotReserved;
        std::string owner;
        // The source of the line; equal to the line's own coordinates unless it is routed.
        int sb = 0, sl = 0;
    };
    std::map<std::pair<int, int>, Line> lines;
    std::map<std::string, std::vector<std::pair<int, int>>> owners;
    Drive bridge[2][8] = {};  // bridge 0 joins segments 1-2, bridge 1 joins 2-3
    // The bus: driver statuses the next reads and writes answer (0 once used up), and whether
    // every write fails with -1.
    std::deque<int32_t> read_faults, write_faults;
    bool writes_fail = false;
    bool fault = false;  // a -8 from the bus stopped the chassis

    Model() {
        for (int b = 1; b <= 3; ++b)
            for (int n = 0; n < 8; ++n) lines[{b, n}] = {kPXISA_Trig_NotReserved, "", b, n};
    }
    Line* find(int b, int n) {
        auto it = lines.find({b, n});
        return it == lines.end() ? nullptr : &it->second;
    }
    void free_line(int b, int n) { lines[{b, n}] = {kPXISA_Trig_NotReserved, "", b, n}; }
    void drop_owner(const std::string& label, std::pair<int, int> at) {
        auto& v = owners[label];
        // Expects the pair to be in the list: erasing the end iterator would be undefined.
        v.erase(std::find(v.begin(), v.end(), at));
        if (v.empty()) owners.erase(label);
    }

    // What the line table makes of a driver's answer: 0, -8, or -1 for any other failure.
    static int trigger_status(int32_t driver) {
        const int16_t s = int16_t(uint16_t(uint32_t(driver) & 0xFFFF));
        return s == 0 ? 0 : s == -8 ? PXISA_TRIG_FAULTED : PXISA_TRIG_NOT_COMPLETED;
    }
    static int32_t next(std::deque<int32_t>& q) {
        if (q.empty()) return 0;
        const int32_t s = q.front();
        q.pop_front();
        return s;
    }
    // A bridge operation's reads of both registers: 0, or the first failure (and no second read).
    int bridge_reads() {
        for (int i = 0; i < 2; ++i)
            if (int r = failed(trigger_status(next(read_faults)))) return r;
        return 0;
    }
    int bridge_write() {
        int32_t driver = writes_fail ? -1 : 0;
        if (!write_faults.empty()) driver = next(write_faults);
        return failed(trigger_status(driver));
    }
    int failed(int status) {
        if (status == PXISA_TRIG_FAULTED) fault = true;
        return status;
    }

    // Which bridge, in which direction, a route from segment a onto segment b uses.
    static int bridge_of(int a, int b) { return std::min(a, b) - 1; }
    static Drive dir_of(int a, int b) { return a < b ? kUp : kDown; }

    // A segment's line may have one driver only, and a bridge drives one way only.
    bool conflicts(int a, int b, int n) const {
        // The lower segment number picks the bridge: 1 to 2 and 2 to 1 both give 0, while 2 to 3
        // and 3 to 2 give 1.
        const int br = bridge_of(a, b);
        const Drive d = dir_of(a, b);
        if (bridge[br][n] != kOff && bridge[br][n] != d) return true;
        const int other = 1 - br;
        // The other bridge feeds segment b only if b is segment 2.
        const Drive feeds_two = other == 0 ? kUp : kDown;
        // With bridge 0 driving 1 to 2 on a line, a route from 3 to 2 on that line would give
        // segment 2 a second driver and is refused. A route from 2 to 3 is allowed, as segment 3
        // is fed by bridge 1 alone.
        return b == 2 && bridge[other][n] == feeds_two;
    }

    int reserve(const std::string& label, int b, int n, int r) {
        if (fault) return PXISA_TRIG_FAULTED;
        if (r != 0 && r != 1) return PXISA_TRIG_INVALID;
        Line* l = find(b, n);
        if (!l) return PXISA_TRIG_INVALID;
        if (l->state == kPXISA_Trig_NotReserved) {
            if (r == 0) return PXISA_TRIG_NOT_RESERVED;
            *l = {kPXISA_Trig_Reserved, label, b, n};
            owners[label].push_back({b, n});
            return PXISA_TRIG_SUCCESS;
        }
        if (l->owner != label) return PXISA_TRIG_OTHER_LABEL;
        if (r == 1) return PXISA_TRIG_ALREADY_RESERVED;
        if (l->state == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;
        free_line(b, n);
        drop_owner(label, {b, n});
        return PXISA_TRIG_SUCCESS;
    }

    std::pair<int, int> reserve_multiple(const std::string& label, const std::vector<int>& bs,
                                         const std::vector<int>& ns) {
        if (fault) return {PXISA_TRIG_FAULTED, -1};
        const size_t count = std::min(bs.size(), ns.size());
        for (size_t k = 0; k < count; ++k) {
            if (!find(bs[k], ns[k])) return {PXISA_TRIG_INVALID, int(k)};
            for (size_t j = 0; j < k; ++j)
                if (bs[j] == bs[k] && ns[j] == ns[k]) return {PXISA_TRIG_INVALID, int(k)};
        }
        if (bs.size() != ns.size()) return {PXISA_TRIG_INVALID, int(count)};
        for (size_t k = 0; k < count; ++k) {
            const Line& l = *find(bs[k], ns[k]);
            if (l.state != kPXISA_Trig_NotReserved)
                return {l.owner == label ? PXISA_TRIG_ALREADY_RESERVED : PXISA_TRIG_OTHER_LABEL, int(k)};
        }
        for (size_t k = 0; k < count; ++k) {
            *find(bs[k], ns[k]) = {kPXISA_Trig_Reserved, label, bs[k], ns[k]};
            owners[label].push_back({bs[k], ns[k]});
        }
        return {PXISA_TRIG_SUCCESS, -1};
    }

    int route(const std::string& label, int a, int sl, int b, int n) {
        if (fault) return PXISA_TRIG_FAULTED;
        Line* l = find(b, n);
        if (!l) return PXISA_TRIG_INVALID;
        // The description maps each line to the same line of each neighbouring segment.
        if (!(a >= 1 && a <= 3 && (a - b == 1 || b - a == 1) && sl == n)) return PXISA_TRIG_NO_ROUTE;
        if (l->state == kPXISA_Trig_NotReserved || l->owner != label) return PXISA_TRIG_NOT_RESERVED;
        if (l->state == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;
        if (int r = bridge_reads()) return r;
        if (conflicts(a, b, n)) return PXISA_TRIG_ROUTED;
        if (int r = bridge_write()) return r;
        bridge[bridge_of(a, b)][n] = dir_of(a, b);
        l->state = kPXISA_Trig_Routed;
        l->sb = a;
        l->sl = sl;
        return PXISA_TRIG_SUCCESS;
    }

    // The bridge that drives the routed line stops; it is the route's own (no line has two).
    int clear_bridge(const Line& l, int b, int n) {
        if (int r = bridge_reads()) return r;
        if (int r = bridge_write()) return r;
        bridge[bridge_of(l.sb, b)][n] = kOff;
        return 0;
    }

    int clear_route(const std::string& label, int b, int n) {
        if (fault) return PXISA_TRIG_FAULTED;
        Line* l = find(b, n);
        if (!l || l->state != kPXISA_Trig_Routed) return PXISA_TRIG_INVALID;
        if (l->owner != label) return PXISA_TRIG_OTHER_LABEL;
        if (int r = clear_bridge(*l, b, n)) return r;
        *l = {kPXISA_Trig_Reserved, label, b, n};
        return PXISA_TRIG_SUCCESS;
    }

    int clear_all(const std::string& label) {
        if (fault) return PXISA_TRIG_FAULTED;
        auto it = owners.find(label);
        if (it == owners.end()) return PXISA_TRIG_SUCCESS;
        while (!it->second.empty()) {
            const auto [b, n] = it->second.front();
            Line& l = *find(b, n);
            if (l.state == kPXISA_Trig_Routed) {
                if (int r = clear_bridge(l, b, n)) return r;
            }
            free_line(b, n);
            it->second.erase(it->second.begin());
        }
        owners.erase(it);
        return PXISA_TRIG_SUCCESS;
    }

    uint16_t register_word(int br) const {
        uint16_t w = 0;
        for (int n = 0; n < 8; ++n) {
            if (bridge[br][n] == kDown) w |= uint16_t(1u << n);
            if (bridge[br][n] == kOff) w |= uint16_t(1u << (8 + n));
        }
        return w;
    }
};

void expect_same(test::Kqv20Chassis& real, const Model& model, const std::map<int, uint16_t>& start, int step) {
    ChassisRecord& c = *real.chassis;
    ASSERT_EQ(c.fault, model.fault) << "step " << step;
    ASSERT_EQ(real.disagreement(start), "") << "step " << step;
    for (const auto& [at, m] : model.lines) {
        const TriggerLine& l = *c.find_line(Segment(at.first), Line(at.second));
        ASSERT_EQ(l.state, m.state) << "step " << step << " line " << at.first << "." << at.second;
        ASSERT_EQ(l.owner, m.owner) << "step " << step;
        ASSERT_EQ(l.source_segment, Segment(m.sb)) << "step " << step;
        ASSERT_EQ(l.source_line, Line(m.sl)) << "step " << step;
    }
    std::map<std::string, std::vector<std::pair<int, int>>> owners;
    for (const auto& [label, list] : c.owner_lists)
        for (const auto* l : list) owners[label].emplace_back(l->segment.number(), l->line.number());
    ASSERT_EQ(owners, model.owners) << "step " << step;
    ASSERT_EQ(real.bus.registers.at(0x1C), model.register_word(0)) << "step " << step;
    ASSERT_EQ(real.bus.registers.at(0x1E), model.register_word(1)) << "step " << step;
    for (int seg = 1; seg <= 3; ++seg)
        for (int n = 0; n < 8; ++n)
            ASSERT_LE(test::drivers_of(real.bus.registers, seg, n), 1)
                << "step " << step << " segment " << seg << " line " << n;
}

// Faulty runs queue driver statuses for the next reads or writes: the system module's transfer
// failure, its mutex codes, for reads a status whose low 16 bits are zero (a success; the fake
// bus latches a write only on a plain 0), and rarely the -8 that faults the chassis for the rest
// of the run.
void run(unsigned seed, bool faults) {
    const char* labels[] = {"A", "B", "C"};
    const int32_t statuses[] = {SM_ERROR_OPERATION, SM_ERROR_MUTEX_TIMEOUT, SM_ERROR_MUTEX, -2, 0x10000, -1};
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](int percent) { return pick(1, 100) <= percent; };
    // Mostly real coordinates, sometimes ones the chassis does not have.
    auto some_bus = [&] { return chance(92) ? pick(1, 3) : pick(-1, 5); };
    auto some_line = [&] { return chance(92) ? pick(0, 3) : pick(-2, 9); };

    test::Kqv20Chassis real;
    ASSERT_NE(real.chassis, nullptr);
    ChassisRecord& c = *real.chassis;
    Model model;
    // Half the runs find the bridges still set from before (one driver per line at most),
    // which the line table does not know about.
    if (seed % 2 == 0) {
        for (int n = 0; n < 8; ++n) {
            model.bridge[0][n] = Drive(pick(0, 2));
            do model.bridge[1][n] = Drive(pick(0, 2));
            while (model.bridge[0][n] == kUp && model.bridge[1][n] == kDown);
        }
        real.bus.registers[0x1C] = model.register_word(0);
        real.bus.registers[0x1E] = model.register_word(1);
    }
    const std::map<int, uint16_t> start = real.bus.registers;
    for (int step = 0; step < 400; ++step) {
        const std::string label = labels[pick(0, 2)];
        model.writes_fail = chance(8);
        real.bus.fail_all_writes = model.writes_fail;
        real.bus.write_failure = -1;
        if (faults && chance(10)) {
            const bool fatal = chance(3);
            const int count = pick(1, 4);
            const bool reads = chance(60);
            for (int i = 0; i < count; ++i) {
                int32_t s = fatal ? -8 : statuses[pick(0, 5)];
                if (!reads && s == 0x10000) s = -1;
                (reads ? real.bus.read_status : real.bus.write_status).push_back(s);
                (reads ? model.read_faults : model.write_faults).push_back(s);
            }
        }
        switch (pick(0, 6)) {
        case 0:
        case 1: {
            const int b = some_bus(), n = some_line(), r = chance(95) ? pick(0, 1) : 2;
            ASSERT_EQ(SetReservation(c, label, Segment(b), Line(n), r), model.reserve(label, b, n, r))
                << "step " << step;
            break;
        }
        case 2: {
            std::vector<int> bs, ns;
            const int k = pick(0, 3);
            for (int i = 0; i < k; ++i) bs.push_back(some_bus()), ns.push_back(some_line());
            if (chance(10)) ns.push_back(some_line());
            const auto got = SetReservationMultiple(c, label, test::segments(bs), test::lines(ns));
            const auto want = model.reserve_multiple(label, bs, ns);
            ASSERT_EQ(got.status, want.first) << "step " << step;
            ASSERT_EQ(got.index, want.second) << "step " << step;
            break;
        }
        case 3:
        case 4: {
            const int b = some_bus(), n = some_line();
            const int a = chance(80) ? b + (chance(50) ? 1 : -1) : some_bus();
            const int sl = chance(90) ? n : some_line();
            ASSERT_EQ(SetRoute(c, label, Segment(a), Line(sl), Segment(b), Line(n)), model.route(label, a, sl, b, n))
                << "step " << step;
            break;
        }
        case 5: {
            const int b = some_bus(), n = some_line();
            ASSERT_EQ(ClearRoute(c, label, Segment(b), Line(n)), model.clear_route(label, b, n)) << "step " << step;
            break;
        }
        case 6:
            if (chance(40)) {
                ASSERT_EQ(ClearAllRoutesAndReservations(c, label), model.clear_all(label)) << "step " << step;
            }
            break;
        }
        real.bus.fail_all_writes = false;
        model.writes_fail = false;
        expect_same(real, model, start, step);
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST(LineTableModel, RandomSequencesFollowTheModel) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        run(seed, false);
        if (HasFatalFailure()) return;
    }
}

TEST(LineTableModel, RandomSequencesUnderBusFaultsFollowTheModel) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        run(seed, true);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace qor::svc
