// Reservations and routes on a chassis' trigger lines. Each operation answers a trigger status
// and, when it fails, leaves the line table as it was (ClearAllRoutesAndReservations excepted:
// the lines it handled before a bridge failure stay released).
#pragma once

#include <string>
#include <vector>

#include "svc/chassis_record.h"

namespace qor::svc {

// reserve 1 takes the line for the label, 0 releases it; any other value is refused with -3.
int SetReservation(ChassisRecord& chassis, const std::string& label, Segment segment, Line line, int reserve);

struct IndexedStatus {
    int status;
    int index;  // the element that failed, or -1
};
// All the lines or none. Lists of different lengths answer -3 at the first index without a
// partner; a line named twice answers -3 at its second mention.
IndexedStatus SetReservationMultiple(ChassisRecord& chassis, const std::string& label,
                                     const std::vector<Segment>& segments, const std::vector<Line>& lines);

struct LineInformation {
    int status;
    int state = 0;
    Segment source_segment{0};
    Line source_line{0};
    std::string owner;
};
LineInformation GetLineInformation(ChassisRecord& chassis, Segment segment, Line line);

int ClearAllRoutesAndReservations(ChassisRecord& chassis, const std::string& label);

int SetRoute(ChassisRecord& chassis, const std::string& label, Segment source_segment, Line source_line,
             Segment destination_segment, Line destination_line);
int ClearRoute(ChassisRecord& chassis, const std::string& label, Segment destination_segment, Line destination_line);

}  // namespace qor::svc
