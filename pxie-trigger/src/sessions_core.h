// The PXI Express trigger manager's operations over the shared trigger table. The table transfers,
// the lock around them and the chassis hardware (description files, system module driver, bridge
// registers) are interfaces, so the same code runs on the trigger state driver in the DLL and on an
// in-memory table in the tests.
#pragma once

#include <stdint.h>

#include "pxisa_chassistrig.h"
#include "qorpxi/trigger_bridge.h"
#include "qorpxi/trigger_coords.h"
#include "qorpxi/trigmgr_table.h"

namespace qor::pxie {

using trig::Line;
using trig::Segment;

// The operations answer the PXISA_TRIG_* statuses and keep the kPXISA_Trig_* line states.
// The table lock could not be taken: the operation did nothing rather than run unguarded.
constexpr int32_t kTableUnavailable = PXISA_TRIG_NOT_SUPPORTED;
// The chassis' SMBus did not carry a bridge register read or write: the call did not complete, as
// the client library says of a call that did not reach the hardware. The table's own codes all
// name a cause in the table, which this is not.
constexpr int32_t kBusFailure = PXISA_TRIG_NOT_COMPLETED;

constexpr uint8_t kBridge0Register = trig::kBridgeRegister[0];
constexpr uint8_t kBridge1Register = trig::kBridgeRegister[1];
// No session can carry this number: ClearAllRoutesAndReservations with it empties the whole table.
constexpr int32_t kClearWholeTable = 60945;
constexpr int32_t kMaxSession = 255;
constexpr int32_t kMaxElements = 16;

// Where the shared table lives. read() fills the caller's copy and may leave it partly written when
// it fails; write() stores the one record named by the copy's nWriteIndex. lock()/unlock() bracket
// one operation's read, change and store so that no other process stores in between; lock() says
// whether the lock is held, and only a caller it said yes to calls unlock().
class TableStore {
public:
    virtual ~TableStore() = default;
    virtual bool read(TrigMgrInfo& table) = 0;
    virtual bool write(TrigMgrInfo& table) = 0;
    virtual bool lock() = 0;
    virtual void unlock() = 0;
};

// How a bridge register access went: done; skipped, because no system module driver is bound (the
// operations then go on as if it had been made); or failed on the bus (nothing may be built on it).
enum class BusAccess { done, no_driver, failed };

// What the operations need from the machine. Reads of the description files fill the record's text
// fields (each at most 39 characters, empty when missing). read_register leaves `bytes` alone
// unless it answers done.
class ChassisHardware {
public:
    virtual ~ChassisHardware() = default;
    virtual void read_chassis_description(int32_t chassis, TrigChassisInfo& record) = 0;
    virtual void read_controller_description(int32_t chassis, TrigChassisInfo& record) = 0;
    virtual void bind(const TrigChassisInfo& record) = 0;
    // Drops the bound driver without unloading it.
    virtual void forget() = 0;
    virtual BusAccess read_register(const TrigChassisInfo& record, uint8_t reg, uint8_t bytes[2]) = 0;
    virtual BusAccess write_register(const TrigChassisInfo& record, uint8_t reg, const uint8_t bytes[2]) = 0;
};

struct BridgeWords;

struct SlotRef {
    int chassis = -1;
    int client = -1;
    bool found() const { return chassis >= 0; }
};

// Label output size of GetLineInformation: a label and its terminator.
constexpr size_t kLabelOutput = TRIGMGR_TEXT;

SlotRef FindSession(const TrigMgrInfo& table, int32_t session);
// The session number for `client`'s label on `record`'s chassis; 0 when none is left. When the label
// already has one there, `record` and `client` become copies of the stored ones.
int32_t AllocateSession(const TrigMgrInfo& table, TrigChassisInfo& record, TrigClientInfo& client,
                        SlotRef* where = nullptr);
bool IsLineOwnedBySession(const TrigMgrInfo& table, int32_t session, int chassis, Segment segment, Line line);
// Index of the second occurrence of the first repeated (segment, line) pair, or -1.
int32_t FindDuplicateElement(int32_t count, const int32_t* segments, const int32_t* lines);
// The segment and line feeding (segment, line) according to the record's bridge bytes; 0, 0 when
// no bridge drives it.
struct LineFeed {
    Segment segment;
    Line line;
};
LineFeed LineSource(const TrigChassisInfo& record, Segment segment, Line line);

class TriggerManager {
public:
    TriggerManager(TrigMgrInfo& table, TableStore& store, ChassisHardware& hardware)
        : table_(table), store_(store), hw_(hardware) {}

    int32_t OpenChassis(int32_t chassis, const char* label, int32_t* session);
    int32_t CloseChassis(int32_t session);
    // The published functions hand their ints over as a Segment and a Line; the lists of
    // SetReservationMultiple stay the published arrays and are typed element by element.
    int32_t SetReservation(int32_t session, Segment segment, Line line, int32_t reserve);
    int32_t SetReservationMultiple(int32_t session, int32_t count, const int32_t* segments, const int32_t* lines,
                                   int32_t* failed_index);
    int32_t SetRoute(int32_t session, Segment source_segment, Line source_line, Segment destination_segment,
                     Line destination_line);
    int32_t ClearRoute(int32_t session, Segment segment, Line line);
    int32_t GetLineInformation(int32_t session, Segment segment, Line line, int32_t* state, int32_t* source_segment,
                               int32_t* source_line, char* label);
    int32_t ClearAllRoutesAndReservations(int32_t session);

    // Replaces the process's copy with the driver's table; after a failure the copy stays as it was.
    void ReadTrigMgrInfo();
    void WriteChassisRecord(int index);
    // Leaves `bytes` as they were unless the read is done.
    BusAccess ReadBridgeRegister(int chassis, uint8_t reg, uint8_t bytes[2]);
    BusAccess WriteBridgeRegister(int chassis, uint8_t reg, const uint8_t bytes[2]);
    // Both registers into `words`, 0x1C first, stopping at the first that fails; without a bound
    // driver `words` stay as given.
    BusAccess ReadBridges(int chassis, BridgeWords& words);

private:
    class Locked;
    // ReadTrigMgrInfo, then FindSession in the new copy (in the old one when the read failed).
    SlotRef ReadAndFindSession(int32_t session);
    // Refresh, find the session and bind its chassis driver; PXISA_TRIG_SESSION_CLOSED for a closed
    // session unless `closed_ok`. The session's record is then table_.chassis[slot.chassis]; an
    // operation that makes every check before its change changes it there and writes it back.
    int32_t Begin(int32_t session, bool closed_ok, SlotRef& slot);
    // The same with a copy of the record, for a change that may fail half way: Store() it whole.
    int32_t Begin(int32_t session, bool closed_ok, SlotRef& slot, TrigChassisInfo& work);
    void Store(const SlotRef& slot, const TrigChassisInfo& work);

    TrigMgrInfo& table_;
    TrigMgrInfo scratch_{};  // what a read fills before it replaces the copy
    TableStore& store_;
    ChassisHardware& hw_;
};

}  // namespace qor::pxie
