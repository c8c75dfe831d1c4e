// The line table's operations as RPC methods on the service's chassis table.
#include "qorsvc/method_registry.h"
#include "qorsvc/service_modules.h"
#include "svc/line_table.h"

namespace qor::svc {
namespace {

// Handed to each registration below together with a refusal value, so the wrappers receive a found
// record by reference and make no session check of their own.
ChassisRecord* find_record(int session) { return service_chassis_table().find(session); }

// The wire's ints become a segment and a line here, and only here.
int SetReservationRpc(ChassisRecord& c, const std::string& label, int bus, int line, int reserve) {
    return SetReservation(c, label, Segment(bus), Line(line), reserve);
}

Value SetReservationMultipleRpc(ChassisRecord& c, const std::string& label, const std::vector<int>& buses,
                                const std::vector<int>& lines) {
    // The range constructors build each element explicitly from its int, since int does not
    // convert to Segment or Line implicitly. The two lists keep their own lengths, so a mismatch
    // is still there for SetReservationMultiple to refuse.
    const std::vector<Segment> segments(buses.begin(), buses.end());
    const std::vector<Line> typed_lines(lines.begin(), lines.end());
    const IndexedStatus r = SetReservationMultiple(c, label, segments, typed_lines);
    return Value::array({r.status, r.index});
}

int SetRouteRpc(ChassisRecord& c, const std::string& label, int sb, int sl, int db, int dl) {
    return SetRoute(c, label, Segment(sb), Line(sl), Segment(db), Line(dl));
}

int ClearRouteRpc(ChassisRecord& c, const std::string& label, int db, int dl) {
    return ClearRoute(c, label, Segment(db), Line(dl));
}

// The label is accepted but not used: a caller may read a line that another label holds.
Value GetLineInformationRpc(ChassisRecord& c, const std::string& /*label*/, int bus, int line) {
    const LineInformation r = GetLineInformation(c, Segment(bus), Line(line));
    // A failure answers a one-element array such as [-3], so a client must test the status before
    // it reads further. A line routed from 1.5 and held by A answers [0, 2, 1, 5, "A"].
    if (r.status != 0) return Value::array({r.status});
    return Value::array({0, r.state, r.source_segment.number(), r.source_line.number(), r.owner});
}

int ClearAllRpc(ChassisRecord& c, const std::string& label) { return ClearAllRoutesAndReservations(c, label); }

// In each list "session" comes first and the other names follow the order of the wrapper's
// parameters after the record. Reordering one without the other would bind values to the wrong
// argument.
const char* const kReservation[] = {"session", "label", "bus", "line", "reserve"};
const char* const kMultiple[] = {"session", "label", "buses", "lines"};
const char* const kRoute[] = {"session", "label", "source_bus", "source_line", "destination_bus", "destination_line"};
const char* const kClearRoute[] = {"session", "label", "destination_bus", "destination_line"};
const char* const kLineInfo[] = {"session", "label", "bus", "line"};
const char* const kClearAll[] = {"session", "label"};

}  // namespace

// A session that names no initialised chassis is refused before any record is touched.
void register_line_module() {
    // The static initialiser runs once however often the function is called. The refusal values
    // copy the shape of each method's own failure answer: a bare status, [status, -1] or [status].
    static const bool done =
        methods().add_session_method("SetReservation", kReservation, &find_record, Value(PXISA_TRIG_INVALID),
                                     &SetReservationRpc) &&
        methods().add_session_method("SetReservationMultiple", kMultiple, &find_record,
                                     Value::array({PXISA_TRIG_INVALID, -1}), &SetReservationMultipleRpc) &&
        methods().add_session_method("SetRoute", kRoute, &find_record, Value(PXISA_TRIG_INVALID), &SetRouteRpc) &&
        methods().add_session_method("ClearRoute", kClearRoute, &find_record, Value(PXISA_TRIG_INVALID),
                                     &ClearRouteRpc) &&
        methods().add_session_method("GetLineInformation", kLineInfo, &find_record, Value::array({PXISA_TRIG_INVALID}),
                                     &GetLineInformationRpc) &&
        methods().add_session_method("ClearAllRoutesAndReservations", kClearAll, &find_record,
                                     Value(PXISA_TRIG_INVALID), &ClearAllRpc);
    (void)done;
}

}  // namespace qor::svc
