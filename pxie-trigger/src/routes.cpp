// Routes through the two bridges of a KQV20A: SetRoute and ClearRoute.
#include "sessions_core.h"
#include "sessions_detail.h"

namespace qor::pxie {

namespace {

// Connects and disconnects a trigger line between neighbouring segments through its bit in a
// bridge's direction and enable bytes. A clear enable bit passes the line, a set one blocks it.
// SetRoute turns a reserved line into a routed one and ClearRoute turns it back, both under the
// table lock and on a copy of the chassis record. The bytes go to the register of the bridge
// concerned and into the table, so that later queries can derive a line's source from them.
struct BridgeBytes {
    uint8_t* direction;
    uint8_t* enable;
    uint8_t reg;
};

BridgeBytes Bridge(TrigChassisInfo& record, int index) {
    if (index == 0) return {&record.uBD0, &record.uBE0, kBridge0Register};
    return {&record.uBD1, &record.uBE1, kBridge1Register};
}

}  // namespace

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
    // A bridge bit joins the same line number on both sides, so a route cannot change lines.
    if (source_line != destination_line) return PXISA_TRIG_NOT_SUPPORTED;
    const Line line = destination_line;

    // Driving the segment that already feeds the source would close a loop.
    if (ChassisState(work, source_segment, line) == kPXISA_Trig_Routed) {
        if (LineSource(work, source_segment, line).segment == destination_segment) return PXISA_TRIG_NOT_SUPPORTED;
    }

    uint8_t& state = ChassisState(work, destination_segment, line);
    if (state == kPXISA_Trig_NotReserved) return PXISA_TRIG_NOT_RESERVED;
    // Ownership is looked up in table_, which still matches work, since neither has changed since
    // Begin.
    if (!IsLineOwnedBySession(table_, session, slot.chassis, destination_segment, line)) return PXISA_TRIG_OTHER_LABEL;
    if (state == kPXISA_Trig_Routed) return PXISA_TRIG_ROUTED;
    state = kPXISA_Trig_Routed;
    ClientState(work, slot, destination_segment, line) = kPXISA_Trig_Routed;

    const trig::BridgeHop hop = trig::bridge_between(source_segment, destination_segment);
    if (hop.bridge >= 0) {
        BridgeBytes b = Bridge(work, hop.bridge);
        SetBit(*b.direction, line.number(), hop.downward);
        SetBit(*b.enable, line.number(), false);
        const uint8_t bytes[2] = {*b.direction, *b.enable};
        hw_.write_register(work, b.reg, bytes);
        // Must come before the loop below, which falls back on the stored bytes when a register
        // cannot be read.
        table_.chassis[slot.chassis] = work;
    }

    TrigChassisInfo& stored = table_.chassis[slot.chassis];
    // Both bridges are read back so the table shows what the hardware holds, not just what was
    // asked for.
    for (int i = 0; i < 2; ++i) {
        BridgeBytes b = Bridge(stored, i);
        uint8_t bytes[2] = {*b.direction, *b.enable};
        ReadBridgeRegister(slot.chassis, b.reg, bytes);
        *b.direction = bytes[0];
        *b.enable = bytes[1];
    }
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
    state = kPXISA_Trig_Reserved;
    // The slot that holds the line goes back to Reserved; marking the caller's slot instead would
    // leave two sessions holding one line.
    for (TrigClientInfo& client : work.clients) {
        uint8_t& held = LineStatus(client.ucLineStatus, segment, line);
        // Free slots are passed over; the first client with the line routed is taken as its
        // holder.
        if (client.nSession != 0 && held == kPXISA_Trig_Routed) {
            held = kPXISA_Trig_Reserved;
            break;
        }
    }

    // Start from what the bridges hold now; without a readable register, from the stored bytes.
    BridgeBytes b0 = Bridge(work, 0);
    BridgeBytes b1 = Bridge(work, 1);
    uint8_t r0[2] = {*b0.direction, *b0.enable};
    uint8_t r1[2] = {*b1.direction, *b1.enable};
    ReadBridgeRegister(slot.chassis, kBridge0Register, r0);
    ReadBridgeRegister(slot.chassis, kBridge1Register, r1);

    // From here on the line is a bit position in the bridge bytes.
    const int32_t n = line.number();
    // Blocks the line in one bridge and sets its direction bit, leaving the other lines as read.
    // The register and work get the same bytes, so Store records what was sent.
    auto program = [&](BridgeBytes b, uint8_t(&bytes)[2], bool direction) {
        SetBit(bytes[0], n, direction);
        SetBit(bytes[1], n, true);
        hw_.write_register(work, b.reg, bytes);
        *b.direction = bytes[0];
        *b.enable = bytes[1];
    };
    if (segment == Segment(1)) {
        // A blocked line is left pointing away from segment 2: direction 1 in bridge 0, direction
        // 0 in bridge 1.
        program(b0, r0, true);
    } else if (segment == Segment(3)) {
        program(b1, r1, false);
    } else {
        bool bridge0_drives = !Bit(r0[0], n) && !Bit(r0[1], n);
        bool bridge1_drives = Bit(r1[0], n) && !Bit(r1[1], n);
        if (bridge0_drives) program(b0, r0, true);
        if (bridge1_drives) program(b1, r1, false);
    }
    Store(slot, work);
    return PXISA_TRIG_SUCCESS;
}

}  // namespace qor::pxie
