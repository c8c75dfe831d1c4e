// Helpers shared by the files of the trigger operations.
#pragma once

#include <string.h>

#include "sessions_core.h"

namespace qor::pxie {

// Text fields of the table are compared and copied within their 40 bytes, so a record stored
// without a terminator by someone else is never read past.
bool TextEqual(const char* a, const char* b);

template <size_t N>
void CopyText(char (&to)[N], const char* from) {
    size_t n = strnlen(from, N - 1);
    memcpy(to, from, n);
    memset(to + n, 0, N - n);
}

inline bool ValidSegmentLine(Segment segment, Line line) {
    return segment.number() >= 1 && segment.number() <= TRIGMGR_SEGMENTS && line.number() >= 0 &&
           line.number() < TRIGMGR_LINES;
}

// A line's state in a status array of the table, indexed [segment - 1][line].
inline uint8_t& LineStatus(uint8_t (&status)[TRIGMGR_SEGMENTS][TRIGMGR_LINES], Segment segment, Line line) {
    return status[segment.number() - 1][line.number()];
}
inline uint8_t LineStatus(const uint8_t (&status)[TRIGMGR_SEGMENTS][TRIGMGR_LINES], Segment segment, Line line) {
    return status[segment.number() - 1][line.number()];
}

inline uint8_t& ChassisState(TrigChassisInfo& record, Segment segment, Line line) {
    return LineStatus(record.ucLineStatus, segment, line);
}

inline uint8_t& ClientState(TrigChassisInfo& record, const SlotRef& slot, Segment segment, Line line) {
    return LineStatus(record.clients[slot.client].ucLineStatus, segment, line);
}

inline bool Bit(uint8_t byte, int32_t line) { return (byte >> line) & 1u; }

inline void SetBit(uint8_t& byte, int32_t line, bool value) {
    if (value)
        byte = static_cast<uint8_t>(byte | (1u << line));
    else
        byte = static_cast<uint8_t>(byte & ~(1u << line));
}

// Holds the table lock for one operation's read, change and store. Whether this operation holds it
// is kept here, per call: threads of one process share the store.
class TriggerManager::Locked {
public:
    explicit Locked(TableStore& store) : store_(store), held_(store_.lock()) {}
    ~Locked() {
        if (held_) store_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    bool held() const { return held_; }

private:
    TableStore& store_;
    bool held_;
};

}  // namespace qor::pxie
