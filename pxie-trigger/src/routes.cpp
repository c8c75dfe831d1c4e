// Routes through the two bridges of a KQV20A: SetRoute and ClearRoute.
#include "bridge_words.h"
#include "sessions_core.h"
#include "sessions_detail.h"

namespace qor::pxie {

int32_t TriggerManager::SetRoute(int32_t session, Segment source_segment, Line source_line, Segment destination_segment,
                                 Line destination_line) {
    Locked locked(store_);
    if (!locked.held()) return kTableUnavailable;
    SlotRef slot;
    TrigChassisInfo work;
    if (int32_t status = Begin(session, false, slot, work)) return status;
    if (work.ucModelFlag != 1) return PXISA_TRIG_NOT_SUPPORTED;
    if (!ValidSegmentLine(source_segment, source_line) || !ValidSegmentLine(destination_segment, destination_line))
        return PXISA_TRIG_INVALID;
    if (source_line != destination_line) return PXISA_TRIG_NOT_SUPPORTED;
    const Line line = destination_line;

    // Driving the segment that already feeds the source would close a loop.
    if (ChassisState(work, source_segment, line) == kPXISA_Trig_Routed) {
        if (LineSource(work, source_segment, line).segment == destination_segment) return PXISA_TRIG_NOT_SUPPORTED;
    }

    uint8_t& state = ChassisState(work, destination_segment, line);
    if (state == kPXISA_Trig_NotReserved) return PXISA_TRIG_NOT_RESERVED;
    if (!IsLineOwnedBySession(table_, session, slot.chassis, destination_segment, line)) return PXISA_TRIG_OTHER_LABEL;
    if (state == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;

    // The route starts from what the bridges hold now, and is refused where it would give a line a
    // second driver or turn a bridge under another route: the table must keep saying what the
    // bridges drive. A register that cannot be read or written fails the call with nothing stored.
    const trig::BridgeHop hop = trig::bridge_between(source_segment, destination_segment);
    if (hop.bridge >= 0) {
        BridgeWords now = StoredWords(work);
        if (ReadBridges(slot.chassis, now) == BusAccess::failed) return kBusFailure;
        if (trig::route_conflicts(now.word[0], now.word[1], source_segment, destination_segment, line))
            return PXISA_TRIG_ROUTED;
        BridgeWords next = now;
        next.word[hop.bridge] = trig::with_line(now.word[hop.bridge], line, hop.downward, false);
        const uint8_t bytes[2] = {uint8_t(next.word[hop.bridge] & 0xFF), uint8_t(next.word[hop.bridge] >> 8)};
        if (WriteBridgeRegister(slot.chassis, BridgeRegister(hop.bridge), bytes) == BusAccess::failed)
            return kBusFailure;
        state = kPXISA_Trig_Routed;
        ClientState(work, slot, destination_segment, line) = kPXISA_Trig_Routed;
        StoreWords(work, next);
        table_.chassis[slot.chassis] = work;
    }

    // The read-back keeps what the bridges report; a register that does not answer keeps the bytes
    // just written, not bytes of a failed read.
    TrigChassisInfo& stored = table_.chassis[slot.chassis];
    BridgeWords back = StoredWords(stored);
    for (int b = 0; b < trig::kBridgeCount; ++b) {
        uint8_t bytes[2] = {uint8_t(back.word[b] & 0xFF), uint8_t(back.word[b] >> 8)};
        ReadBridgeRegister(slot.chassis, BridgeRegister(b), bytes);
        back.word[b] = uint16_t(bytes[0] | bytes[1] << 8);
    }
    StoreWords(stored, back);
    WriteChassisRecord(slot.chassis);
    return PXISA_TRIG_SUCCESS;
}

int32_t TriggerManager::ClearRoute(int32_t session, Segment segment, Line line) {
    Locked locked(store_);
    if (!locked.held()) return kTableUnavailable;
    SlotRef slot;
    TrigChassisInfo work;
    if (int32_t status = Begin(session, false, slot, work)) return status;
    if (work.ucModelFlag != 1) return PXISA_TRIG_NOT_SUPPORTED;
    if (!ValidSegmentLine(segment, line)) return PXISA_TRIG_INVALID;
    uint8_t& state = ChassisState(work, segment, line);
    if (state == kPXISA_Trig_NotReserved) return PXISA_TRIG_NOT_RESERVED;

    // Which bridges stop on the line: those that drive it; for a segment 1 or 3 line also its one
    // bridge whatever it does, except when that bridge drives segment 2's line for a route there.
    BridgeWords now = StoredWords(work);
    if (ReadBridges(slot.chassis, now) == BusAccess::failed) return kBusFailure;
    auto releases = [&](Segment s) { return s == segment; };
    bool stop[trig::kBridgeCount] = {false, false};
    bool downward[trig::kBridgeCount] = {true, false};
    if (segment == Segment(1)) stop[0] = !FeedsAnotherRoute(work, now, 0, line, releases);
    if (segment == Segment(3)) stop[1] = !FeedsAnotherRoute(work, now, 1, line, releases);
    if (segment == Segment(2)) {
        stop[0] = DrivenSegment(now, 0, line) == segment;
        stop[1] = DrivenSegment(now, 1, line) == segment;
    }
    BridgeWords next = now;
    for (int b = 0; b < trig::kBridgeCount; ++b) {
        if (!stop[b]) continue;
        next.word[b] = trig::with_line(now.word[b], line, downward[b], true);
        const uint8_t bytes[2] = {uint8_t(next.word[b] & 0xFF), uint8_t(next.word[b] >> 8)};
        if (WriteBridgeRegister(slot.chassis, BridgeRegister(b), bytes) == BusAccess::failed) {
            // Bridge 0 may already be stopped (segment 2 driven from both sides): that much is
            // stored, and the line, still driven, keeps its state.
            if (b == 0 || !stop[0]) return kBusFailure;
            next.word[b] = now.word[b];
            StoreWords(work, next);
            Store(slot, work);
            return kBusFailure;
        }
    }
    StoreWords(work, next);

    state = kPXISA_Trig_Reserved;
    // The slot that holds the line goes back to Reserved; marking the caller's slot instead would
    // leave two sessions holding one line.
    for (TrigClientInfo& client : work.clients) {
        uint8_t& held = LineStatus(client.ucLineStatus, segment, line);
        if (client.nSession != 0 && held == kPXISA_Trig_Routed) {
            held = kPXISA_Trig_Reserved;
            break;
        }
    }
    Store(slot, work);
    return PXISA_TRIG_SUCCESS;
}

}  // namespace qor::pxie
