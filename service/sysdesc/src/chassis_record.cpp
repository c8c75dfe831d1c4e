/*
 * Keeps one record for each chassis identity and uses its position in the record list as the
 * session number. find_or_create makes an empty record, and find hides it until it is initialised,
 * so a half-built chassis has no usable session.
 */
#include "svc/chassis_record.h"

namespace qor::svc {

TriggerSegment* ChassisRecord::find_segment(Segment segment) {
    for (auto& b : segments)
        if (b.segment == segment) return &b;
    return nullptr;
}

TriggerLine* ChassisRecord::find_line(Segment segment, Line line) {
    TriggerSegment* b = find_segment(segment);
    const int n = line.number();
    // Lines run from 0 to kLinesPerSegment - 1; a number outside that range gives null, like an
    // unknown segment.
    if (!b || n < 0 || n >= kLinesPerSegment) return nullptr;
    return &b->lines[n];
}

TriggerSegment& ChassisRecord::add_segment(Segment segment) {
    TriggerSegment& b = segments.emplace_back();
    b.segment = segment;
    for (int n = 0; n < kLinesPerSegment; ++n) {
        TriggerLine& l = b.lines[n];
        l.segment = l.source_segment = segment;
        l.line = l.source_line = Line(n);
    }
    return b;
}

ChassisTable::Slot ChassisTable::find_or_create(const std::string& identity_key) {
    auto it = index_.find(identity_key);
    if (it != index_.end()) return {it->second, records_[it->second].get()};
    // The size before the push is the index the new record gets: 0 for the first identity, 1 for
    // the second.
    const int session = int(records_.size());
    records_.push_back(std::make_unique<ChassisRecord>());
    index_.emplace(identity_key, session);
    return {session, records_.back().get()};
}

ChassisRecord* ChassisTable::find(int session) {
    if (session < 0 || size_t(session) >= records_.size()) return nullptr;
    ChassisRecord* r = records_[session].get();
    return r->initialised() ? r : nullptr;
}

ChassisTable& service_chassis_table() {
    static ChassisTable table;
    return table;
}

}  // namespace qor::svc
