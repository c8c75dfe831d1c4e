// The service's state for each chassis: its segments and lines, who holds them, the bridge
// control and the fault flag; and the table whose positions are the session numbers.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qorpxi/pxisa_trig.h"
#include "qorpxi/trigger_coords.h"
#include "svc/smbop_chassis.h"

namespace qor::svc {

inline constexpr int kLinesPerSegment = 8;

using trig::Line;
using trig::Segment;

struct LineSource {
    Segment segment;
    Line line;
    bool operator==(const LineSource&) const = default;
};

struct TriggerLine {
    Segment segment{0};
    Line line{0};
    Segment source_segment{0};  // its own coordinates unless routed
    Line source_line{0};
    int state = kPXISA_Trig_NotReserved;
    std::string owner;                        // empty while free
    std::vector<LineSource> allowed_sources;  // where a bridge can drive it from; may repeat
};

struct TriggerSegment {
    Segment segment{0};
    std::array<TriggerLine, kLinesPerSegment> lines;
};

class ChassisRecord {
public:
    ChassisRecord() = default;
    ChassisRecord(ChassisRecord&&) = default;
    ChassisRecord& operator=(ChassisRecord&&) = default;
    ChassisRecord(const ChassisRecord&) = delete;
    ChassisRecord& operator=(const ChassisRecord&) = delete;

    // A record is usable once an OpenChassis has built it, even with no trigger bus: its session
    // was handed out, so the methods must know it.
    bool initialised() const { return opened; }
    // Null for a segment or line the chassis does not have.
    TriggerLine* find_line(Segment segment, Line line);
    TriggerSegment* find_segment(Segment segment);
    // Adds a segment with its eight free lines (OpenChassis only).
    TriggerSegment& add_segment(Segment segment);

    // In the order of TriggerBusList. Fixed once initialised, so pointers into it stay valid.
    std::vector<TriggerSegment> segments;
    bool opened = false;  // set by the OpenChassis that built the record
    bool fault = false;
    std::unique_ptr<SmbOpChassis> bridge_control;
    // Per label, the lines it holds in the order it reserved them; a label with no lines has no
    // entry. Each line is in at most one list, its owner's.
    std::map<std::string, std::vector<TriggerLine*>> owner_lists;
};

// The records by chassis identity (SerialNumber followed by Model). A record's position is its
// session number; positions are never reused, so a session stays valid for the service's life.
class ChassisTable {
public:
    struct Slot {
        int session;
        ChassisRecord* record;
    };
    Slot find_or_create(const std::string& identity_key);
    // The initialised record of a session; null for any other number.
    ChassisRecord* find(int session);
    size_t size() const { return records_.size(); }

private:
    std::vector<std::unique_ptr<ChassisRecord>> records_;
    std::map<std::string, int> index_;
};

// The table the service's RPC methods work on (used on the server thread only).
ChassisTable& service_chassis_table();

}  // namespace qor::svc
