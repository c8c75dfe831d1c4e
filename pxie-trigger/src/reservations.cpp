// Reserving and releasing trigger lines, the line query and the clear of everything a session holds.
#include "bridge_words.h"
#include "sessions_core.h"
#include "sessions_detail.h"

namespace qor::pxie {

// Changes and reports the state of trigger lines in the shared table. A line's state is kept
// twice, for the chassis and in the slot of the client holding it, and the two must change
// together, since ownership is read from the slots. The operations run under the table lock, find
// the session, check, change and write the record back. Those with several steps edit a copy of
// the record, so an early return leaves the table as it was.
bool IsLineOwnedBySession(const TrigMgrInfo& table, int32_t session, int chassis, Segment segment, Line line) {
    if (chassis < 0 || chassis >= TRIGMGR_MAX_CHASSIS || !ValidSegmentLine(segment, line)) return false;
    for (const TrigClientInfo& client : table.chassis[chassis].clients) {
        uint8_t state = LineStatus(client.ucLineStatus, segment, line);
        if (client.nSession == session && (state == kPXISA_Trig_Reserved || state == kPXISA_Trig_Routed)) return true;
    }
    return false;
}

// Returns the index of the second occurrence, or -1. The count includes element i itself, so 2
// means a repeat. For (1,4), (2,0), (1,4) the pass for i = 0 counts k = 0 and k = 2 and returns 2.
int32_t FindDuplicateElement(int32_t count, const int32_t* segments, const int32_t* lines) {
    for (int32_t i = 0; i < count; ++i) {
        int32_t same = 0;
        for (int32_t k = 0; k < count; ++k) {
            if (segments[k] == segments[i] && lines[k] == lines[i] && ++same == 2) return k;
        }
    }
    return -1;
}

LineFeed LineSource(const TrigChassisInfo& record, Segment segment, Line line) {
    const int32_t n = line.number();
    int32_t from = 0;
    if (segment == Segment(1)) {
        if (!Bit(record.uBE0, n) && Bit(record.uBD0, n)) from = 2;
    } else if (segment == Segment(3)) {
        if (!Bit(record.uBE1, n) && !Bit(record.uBD1, n)) from = 2;
    } else if (segment == Segment(2)) {
        if (!Bit(record.uBE0, n) && !Bit(record.uBD0, n)) from = 1;
        // This test comes last, so bridge 1 wins if both bridges drive the line into segment 2.
        if (!Bit(record.uBE1, n) && Bit(record.uBD1, n)) from = 3;
    }
    return {Segment(from), from == 0 ? Line(0) : line};
}

int32_t TriggerManager::SetReservation(int32_t session, Segment segment, Line line, int32_t reserve) {
    Locked locked(store_);
    if (!locked.held()) return kTableUnavailable;
    SlotRef slot;
    if (int32_t status = Begin(session, false, slot)) return status;
    if (!ValidSegmentLine(segment, line)) return PXISA_TRIG_INVALID;

    // Every check comes before the change.
    TrigChassisInfo& record = table_.chassis[slot.chassis];
    // This refers into table_ itself, which is why no assignment may come before the last check.
    uint8_t& state = ChassisState(record, segment, line);
    bool held = IsLineOwnedBySession(table_, session, slot.chassis, segment, line);
    if (reserve == 0) {
        // A routed line has to go through ClearRoute before it can be released. This test precedes
        // the ownership test, so a session that does not hold the line gets this status too.
        if (state == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;
        if (state == kPXISA_Trig_NotReserved) return PXISA_TRIG_NOT_RESERVED;
        if (!held) return PXISA_TRIG_OTHER_LABEL;
        state = kPXISA_Trig_NotReserved;
        // Without this the slot would still count as the holder of a line the chassis lists as
        // free.
        ClientState(record, slot, segment, line) = kPXISA_Trig_NotReserved;
    } else if (reserve == 1) {
        if (state == kPXISA_Trig_Reserved || state == kPXISA_Trig_Routed)
            return held ? PXISA_TRIG_ALREADY_RESERVED : PXISA_TRIG_OTHER_LABEL;
        state = kPXISA_Trig_Reserved;
        ClientState(record, slot, segment, line) = kPXISA_Trig_Reserved;
    }
    WriteChassisRecord(slot.chassis);
    return PXISA_TRIG_SUCCESS;
}

int32_t TriggerManager::SetReservationMultiple(int32_t session, int32_t count, const int32_t* segments,
                                               const int32_t* lines, int32_t* failed_index) {
    // The failed index is optional, as in the client library.
    auto fail = [&](int32_t index, int32_t status) {
        if (failed_index) *failed_index = index;
        return status;
    };
    Locked locked(store_);
    if (!locked.held()) return fail(-1, kTableUnavailable);
    ReadTrigMgrInfo();
    // count and the pointers are checked before the duplicate search reads the arrays.
    if (count < 1 || count > kMaxElements || segments == nullptr || lines == nullptr)
        return fail(-1, PXISA_TRIG_INVALID);
    // Left to the loop below, a repeated element would meet the reservation its first copy had
    // just made in work and be reported as already reserved, not as invalid.
    int32_t duplicate = FindDuplicateElement(count, segments, lines);
    if (duplicate >= 0) return fail(duplicate, PXISA_TRIG_INVALID);

    SlotRef slot;
    TrigChassisInfo work;
    int32_t status = Begin(session, false, slot, work);
    // Only an unknown session sets the index to -1. A closed one returns its status and leaves the
    // caller's index unchanged.
    if (status == PXISA_TRIG_INVALID) return fail(-1, PXISA_TRIG_INVALID);
    if (status != PXISA_TRIG_SUCCESS) return status;

    for (int32_t i = 0; i < count; ++i) {
        const Segment segment(segments[i]);
        const Line line(lines[i]);
        if (!ValidSegmentLine(segment, line)) return fail(i, PXISA_TRIG_INVALID);
        uint8_t& state = ChassisState(work, segment, line);
        // All or nothing: if the third element is taken, the index is 2 and the first two
        // reservations vanish with work. Unlike SetReservation, this does not tell the session's
        // own line from another's.
        if (state == kPXISA_Trig_Reserved || state == kPXISA_Trig_Routed) return fail(i, PXISA_TRIG_ALREADY_RESERVED);
        state = kPXISA_Trig_Reserved;
        ClientState(work, slot, segment, line) = kPXISA_Trig_Reserved;
    }
    Store(slot, work);
    return PXISA_TRIG_SUCCESS;
}

int32_t TriggerManager::GetLineInformation(int32_t session, Segment segment, Line line, int32_t* state,
                                           int32_t* source_segment, int32_t* source_line, char* label) {
    // Emptied before the first check, so a failing call or a line nobody holds gives an empty
    // label.
    if (label) label[0] = '\0';
    // Source and label outputs are optional; the state is not.
    if (state == nullptr) return PXISA_TRIG_INVALID;
    Locked locked(store_);
    if (!locked.held()) return kTableUnavailable;
    SlotRef slot;
    if (int32_t status = Begin(session, false, slot)) return status;
    if (!ValidSegmentLine(segment, line)) return PXISA_TRIG_INVALID;

    const TrigChassisInfo& record = table_.chassis[slot.chassis];
    for (const TrigClientInfo& client : record.clients) {
        uint8_t held = LineStatus(client.ucLineStatus, segment, line);
        if (held == kPXISA_Trig_Reserved || held == kPXISA_Trig_Routed) {
            // The label and its terminator only: a caller's buffer may be sized to the label.
            if (label) {
                size_t n = strnlen(client.szClientLabel, kLabelOutput - 1);
                memcpy(label, client.szClientLabel, n);
                label[n] = '\0';
            }
            break;
        }
    }
    *state = LineStatus(record.ucLineStatus, segment, line);
    // The source comes from the bridge bytes in the table; no register is read here.
    const LineFeed from = LineSource(record, segment, line);
    if (source_segment) *source_segment = from.segment.number();
    if (source_line) *source_line = from.line.number();
    return PXISA_TRIG_SUCCESS;
}

namespace {

// Routed lines that the bridges no longer drive go back to Reserved for their holder: after a clear
// that stopped half way the record must not report a route the bridges have dropped.
void ForgetUndrivenRoutes(TrigChassisInfo& record) {
    const BridgeWords words = StoredWords(record);
    for (int seg = 1; seg <= TRIGMGR_SEGMENTS; ++seg)
        for (int k = 0; k < TRIGMGR_LINES; ++k) {
            const Segment segment(seg);
            const Line line(k);
            if (ChassisState(record, segment, line) != kPXISA_Trig_Routed || Driven(words, segment, line)) continue;
            ChassisState(record, segment, line) = kPXISA_Trig_Reserved;
            for (TrigClientInfo& client : record.clients)
                if (LineStatus(client.ucLineStatus, segment, line) == kPXISA_Trig_Routed)
                    LineStatus(client.ucLineStatus, segment, line) = kPXISA_Trig_Reserved;
        }
}

// The bridges a session's clear stops on each line. First the classic rule, line by line: a
// segment 1 or 3 line stops its one bridge; a segment 2 line stops bridge 0 if it passes the line,
// else bridge 1 if that does. Then what keeps the table true: a bridge that drives a line of
// another session's route is left alone, and a bridge that drives one of the session's own lines
// is always stopped. A chassis without bridges (a KQV11A) keeps the classic rule on its bytes.
struct ClearPlan {
    bool stop[TRIGMGR_LINES][trig::kBridgeCount] = {};
};

ClearPlan PlanClear(const TrigChassisInfo& record, const BridgeWords& now, const TrigClientInfo& client, bool routing) {
    auto holds = [&](Segment segment, Line line) {
        const uint8_t s = LineStatus(client.ucLineStatus, segment, line);
        return s == kPXISA_Trig_Reserved || s == kPXISA_Trig_Routed;
    };
    ClearPlan plan;
    BridgeWords classic = now;
    for (int k = 0; k < TRIGMGR_LINES; ++k) {
        const Line line(k);
        bool* stop = plan.stop[k];
        auto take = [&](int b) {
            stop[b] = true;
            classic.word[b] = trig::with_line(classic.word[b], line, true, true);
        };
        if (holds(Segment(1), line)) take(0);
        if (holds(Segment(2), line)) {
            if (!trig::BridgeLine{classic.word[0], line}.disabled())
                take(0);
            else if (!trig::BridgeLine{classic.word[1], line}.disabled())
                take(1);
        }
        if (holds(Segment(3), line)) take(1);
        if (!routing) continue;
        auto releases = [&](Segment s) { return holds(s, line); };
        for (int b = 0; b < trig::kBridgeCount; ++b) {
            const Segment driven = DrivenSegment(now, b, line);
            if (driven != Segment(0) && holds(driven, line))
                stop[b] = true;
            else if (FeedsAnotherRoute(record, now, b, line, releases))
                stop[b] = false;
        }
    }
    return plan;
}

}  // namespace

int32_t TriggerManager::ClearAllRoutesAndReservations(int32_t session) {
    Locked locked(store_);
    if (!locked.held()) return kTableUnavailable;
    ReadTrigMgrInfo();
    if (session == kClearWholeTable) {
        // A chassis whose bridges did not take the clear keeps its record, saying what they still
        // drive; the call then fails.
        const uint8_t released[2] = {0xFF, 0xFF};
        bool kept[TRIGMGR_MAX_CHASSIS] = {};
        bool complete = true;
        for (int c = 0; c < TRIGMGR_MAX_CHASSIS; ++c) {
            TrigChassisInfo& record = table_.chassis[c];
            if (record.ucModelFlag != 1) continue;
            bool in_use = false;
            for (const TrigClientInfo& client : record.clients) in_use = in_use || client.nSession != 0;
            if (!in_use) continue;
            hw_.bind(record);
            for (int b = 0; b < trig::kBridgeCount && !kept[c]; ++b) {
                if (WriteBridgeRegister(c, BridgeRegister(b), released) == BusAccess::failed) {
                    kept[c] = true;
                    complete = false;
                } else {
                    BridgeWords words = StoredWords(record);
                    words.word[b] = 0xFFFF;
                    StoreWords(record, words);
                }
            }
            if (kept[c]) ForgetUndrivenRoutes(record);
        }
        for (int c = 0; c < TRIGMGR_MAX_CHASSIS; ++c)
            if (!kept[c]) table_.chassis[c] = TrigChassisInfo{};
        table_.nTotalClient = 0;
        table_.gs_vtChassiSize = 0;
        for (int c = 0; c < TRIGMGR_MAX_CHASSIS; ++c) WriteChassisRecord(c);
        return complete ? PXISA_TRIG_SUCCESS : kBusFailure;
    }

    SlotRef slot;
    TrigChassisInfo work;
    if (int32_t status = Begin(session, true, slot, work)) return status;
    TrigClientInfo& client = work.clients[slot.client];
    const bool routing = work.ucModelFlag == 1;
    BridgeWords now = StoredWords(work);
    if (routing && ReadBridges(slot.chassis, now) == BusAccess::failed) return kBusFailure;
    const ClearPlan plan = PlanClear(work, now, client, routing);
    BridgeWords next = now;
    for (int k = 0; k < TRIGMGR_LINES; ++k)
        for (int b = 0; b < trig::kBridgeCount; ++b)
            if (plan.stop[k][b]) next.word[b] = trig::with_line(next.word[b], Line(k), true, true);

    // Both registers are written, bridge 0 first. When bridge 1's write fails, bridge 0's change
    // stands: the session then keeps the lines that bridge 1 still drives.
    bool partial = false;
    if (routing) {
        for (int b = 0; b < trig::kBridgeCount; ++b) {
            const uint8_t bytes[2] = {uint8_t(next.word[b] & 0xFF), uint8_t(next.word[b] >> 8)};
            if (WriteBridgeRegister(slot.chassis, BridgeRegister(b), bytes) != BusAccess::failed) continue;
            if (b == 0) return kBusFailure;
            next.word[b] = now.word[b];
            partial = true;
        }
    }
    StoreWords(work, next);
    for (int seg = 1; seg <= TRIGMGR_SEGMENTS; ++seg)
        for (int k = 0; k < TRIGMGR_LINES; ++k) {
            const Segment segment(seg);
            const Line line(k);
            uint8_t& held = LineStatus(client.ucLineStatus, segment, line);
            if (held == kPXISA_Trig_NotReserved || (partial && Driven(next, segment, line))) continue;
            if (held == kPXISA_Trig_Reserved || held == kPXISA_Trig_Routed)
                ChassisState(work, segment, line) = kPXISA_Trig_NotReserved;
            held = kPXISA_Trig_NotReserved;
        }
    Store(slot, work);
    return partial ? kBusFailure : PXISA_TRIG_SUCCESS;
}

}  // namespace qor::pxie
