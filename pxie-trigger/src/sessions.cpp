// Sessions: finding and numbering them, OpenChassis and CloseChassis, and the steps every other
// operation starts with.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "bridge_words.h"
#include "sessions_core.h"
#include "sessions_detail.h"

namespace qor::pxie {

namespace {

// Opens and closes sessions on chassis recorded in a shared table, and gives the other operations
// their common start: find the session, bind its driver, refuse it if closed. table_ is the
// process's own copy, replaced by a successful read and sent out with the index of the changed
// record. The lock must be held from read to write, or another process's change could be
// overwritten. Closing only marks the slot, so opening the chassis again under the same label
// gives the old session number back.
constexpr char kVendor[] = "QOR Instruments Corporation";
constexpr char kRoutingModel[] = "KQV20A";
constexpr char kReservingModel[] = "KQV11A";

// The controller fields are left out because OpenChassis compares before it has read them.
bool SameChassisDescription(const TrigChassisInfo& a, const TrigChassisInfo& b) {
    return TextEqual(a.szVendor, b.szVendor) && TextEqual(a.szModel, b.szModel) &&
           TextEqual(a.szSerialNumber, b.szSerialNumber) && TextEqual(a.szChassisId, b.szChassisId);
}

// The flag alone cannot tell, as a reserving chassis has 0 too; the chassis number decides, since
// recorded ones start at 1.
bool IsFreeRecord(const TrigChassisInfo& record) { return record.nChassisId == 0 && record.ucModelFlag == 0; }

int FirstFreeSlot(const TrigChassisInfo& record) {
    for (int i = 0; i < TRIGMGR_MAX_CLIENTS; ++i)
        if (record.clients[i].nSession == 0) return i;
    return -1;
}

}  // namespace

// The bound keeps the comparison inside the field even when a text fills it without a terminator.
bool TextEqual(const char* a, const char* b) { return strncmp(a, b, TRIGMGR_TEXT) == 0; }

namespace {

// Also keeps 0 out of the searches, where it would match a free slot.
bool ValidSession(int32_t session) { return session >= 1 && session <= kMaxSession; }

// The first client slot of the record holding `session`, or -1. Every operation searches every
// record before the session's: unrolled, each slot costs one compare-and-branch.
int FindClient(const TrigChassisInfo& record, int32_t session) {
#pragma GCC unroll 30
    for (int k = 0; k < TRIGMGR_MAX_CLIENTS; ++k)
        if (record.clients[k].nSession == session) return k;
    return -1;
}

}  // namespace

SlotRef FindSession(const TrigMgrInfo& table, int32_t session) {
    if (!ValidSession(session)) return {};
    for (int c = 0; c < TRIGMGR_MAX_CHASSIS; ++c)
        if (int k = FindClient(table.chassis[c], session); k >= 0) return {c, k};
    return {};
}

// Picks the lowest number no slot uses, or 0 when all are taken: with 1 and 3 held under other
// labels it gives 2. If a number it passes belongs to the same label on the same chassis, that
// number is returned and record and client are overwritten with the stored ones. The table itself
// is not changed.
int32_t AllocateSession(const TrigMgrInfo& table, TrigChassisInfo& record, TrigClientInfo& client, SlotRef* where) {
    for (int32_t candidate = 1; candidate <= kMaxSession; ++candidate) {
        bool taken = false;
        for (int c = 0; c < TRIGMGR_MAX_CHASSIS && !taken; ++c) {
            const TrigChassisInfo& stored = table.chassis[c];
            for (int k = 0; k < TRIGMGR_MAX_CLIENTS; ++k) {
                if (stored.clients[k].nSession != candidate) continue;
                if (TextEqual(stored.clients[k].szClientLabel, client.szClientLabel) &&
                    stored.nChassisId == record.nChassisId) {
                    record = stored;
                    client = stored.clients[k];
                    if (where) *where = {c, k};
                    return candidate;
                }
                taken = true;
                break;
            }
        }
        if (!taken) return candidate;
    }
    return 0;
}

void TriggerManager::ReadTrigMgrInfo() {
    // A transfer that breaks part way may have written some of the buffer: read aside, keep whole.
    if (store_.read(scratch_)) table_ = scratch_;
}

void TriggerManager::WriteChassisRecord(int index) {
    // The index travels inside the table, so it must be set before the write.
    table_.nWriteIndex = index;
    store_.write(table_);
}

BusAccess TriggerManager::ReadBridgeRegister(int chassis, uint8_t reg, uint8_t bytes[2]) {
    uint8_t read[2] = {bytes[0], bytes[1]};
    const BusAccess access = hw_.read_register(table_.chassis[chassis], reg, read);
    if (access != BusAccess::done) return access;
    bytes[0] = read[0];
    bytes[1] = read[1];
    return access;
}

BusAccess TriggerManager::WriteBridgeRegister(int chassis, uint8_t reg, const uint8_t bytes[2]) {
    return hw_.write_register(table_.chassis[chassis], reg, bytes);
}

BusAccess TriggerManager::ReadBridges(int chassis, BridgeWords& words) {
    BusAccess access = BusAccess::done;
    for (int b = 0; b < trig::kBridgeCount && access != BusAccess::failed; ++b) {
        uint8_t bytes[2] = {uint8_t(words.word[b] & 0xFF), uint8_t(words.word[b] >> 8)};
        const BusAccess one = ReadBridgeRegister(chassis, BridgeRegister(b), bytes);
        if (one == BusAccess::done) words.word[b] = uint16_t(bytes[0] | bytes[1] << 8);
        if (one != BusAccess::done) access = one;
    }
    return access;
}

SlotRef TriggerManager::ReadAndFindSession(int32_t session) {
    // When the transfer fails, the search runs on the copy this process already has.
    if (!store_.read(scratch_)) return FindSession(table_, session);
    // As ReadTrigMgrInfo, a few records at a time: each group is searched just after its copy, whose
    // reads left it in the cache, where a search of the whole table afterwards would fetch it all
    // again. Groups this size fit the cache and still go through the library's copy.
    constexpr int kGroup = 5;
    // Copies the fields ahead of the chassis array. Nothing behind the array is copied, so chassis
    // has to stay the last member.
    memcpy(&table_, &scratch_, offsetof(TrigMgrInfo, chassis));
    SlotRef slot;
    for (int first = 0; first < TRIGMGR_MAX_CHASSIS; first += kGroup) {
        // The last group may be short: 12 records would go as 0 to 4, 5 to 9 and 10 to 11.
        const int end = std::min(first + kGroup, TRIGMGR_MAX_CHASSIS);
        memcpy(&table_.chassis[first], &scratch_.chassis[first], size_t(end - first) * sizeof(TrigChassisInfo));
        // Only the search stops at a match. The copying runs to the end, because table_ must be
        // complete for the later write.
        for (int c = first; c < end && !slot.found() && ValidSession(session); ++c)
            if (int k = FindClient(scratch_.chassis[c], session); k >= 0) slot = {c, k};
    }
    return slot;
}

int32_t TriggerManager::Begin(int32_t session, bool closed_ok, SlotRef& slot) {
    slot = ReadAndFindSession(session);
    if (!slot.found()) return PXISA_TRIG_INVALID;
    const TrigChassisInfo& record = table_.chassis[slot.chassis];
    // Binding comes before the closed check, so the driver is bound even when the session is then
    // refused.
    hw_.bind(record);
    if (!closed_ok && record.clients[slot.client].ucDisconnect == 1) return PXISA_TRIG_SESSION_CLOSED;
    return PXISA_TRIG_SUCCESS;
}

int32_t TriggerManager::Begin(int32_t session, bool closed_ok, SlotRef& slot, TrigChassisInfo& work) {
    int32_t status = Begin(session, closed_ok, slot);
    // The copy is taken for a closed session too; only an unknown one leaves work as it was.
    if (slot.found()) work = table_.chassis[slot.chassis];
    return status;
}

void TriggerManager::Store(const SlotRef& slot, const TrigChassisInfo& work) {
    // Replaces the whole record, so anything changed directly in table_ for this chassis since
    // work was copied is lost.
    table_.chassis[slot.chassis] = work;
    WriteChassisRecord(slot.chassis);
}

int32_t TriggerManager::OpenChassis(int32_t chassis, const char* label, int32_t* session) {
    Locked locked(store_);
    if (!locked.held()) return kTableUnavailable;
    ReadTrigMgrInfo();
    if (chassis < 1 || label == nullptr || label[0] == '\0' || session == nullptr) return PXISA_TRIG_INVALID;
    // A label that does not fit the slot would be cut and could then match someone else's.
    if (strnlen(label, TRIGMGR_TEXT) >= TRIGMGR_TEXT) return PXISA_TRIG_INVALID;

    TrigChassisInfo record{};
    hw_.read_chassis_description(chassis, record);
    record.nChassisId = chassis;
    snprintf(record.szChassisId, sizeof record.szChassisId, "%d", chassis);
    TrigClientInfo client{};
    CopyText(client.szClientLabel, label);
    if (record.szVendor[0] == '\0') return PXISA_TRIG_INVALID;

    // Without the driver the process's own copy counts the chassis it recorded; look there first.
    if (table_.gs_vtChassiSize > 0) {
        for (int c = 0; c < TRIGMGR_MAX_CHASSIS; ++c) {
            TrigChassisInfo& stored = table_.chassis[c];
            if (!SameChassisDescription(stored, record)) continue;
            int k = 0;
            while (k < TRIGMGR_MAX_CLIENTS &&
                   !(stored.clients[k].nSession != 0 && TextEqual(stored.clients[k].szClientLabel, label)))
                ++k;
            // A label already there binds the chassis' driver; a new one only on a routing chassis.
            bool bind = true;
            if (k == TRIGMGR_MAX_CLIENTS) {
                TrigChassisInfo scratch = record;
                TrigClientInfo fresh = client;
                int32_t number = AllocateSession(table_, scratch, fresh);
                k = FirstFreeSlot(stored);
                if (number == 0 || k < 0) return PXISA_TRIG_NOT_SUPPORTED;
                stored.clients[k] = client;
                stored.clients[k].nSession = number;
                bind = stored.ucModelFlag == 1;
            }
            stored.clients[k].ucDisconnect = 0;
            ++stored.ucClientSize;
            *session = stored.clients[k].nSession;
            if (bind) hw_.bind(stored);
            WriteChassisRecord(c);
            return PXISA_TRIG_SUCCESS;
        }
    }

    if (!TextEqual(record.szVendor, kVendor)) return PXISA_TRIG_NOT_SUPPORTED;
    if (TextEqual(record.szModel, kRoutingModel)) {
        record.ucModelFlag = 1;
        // Until its bridges are read, a new routing record holds what the whole-table clear
        // writes: nothing passed. Zero bytes would read as every line driven upward.
        record.uBD0 = record.uBE0 = record.uBD1 = record.uBE1 = 0xFF;
    } else if (TextEqual(record.szModel, kReservingModel)) {
        record.ucModelFlag = 0;
    } else {
        return PXISA_TRIG_NOT_SUPPORTED;
    }

    hw_.read_controller_description(chassis, record);
    hw_.bind(record);

    int32_t number = AllocateSession(table_, record, client);
    *session = number;
    if (number == 0) return PXISA_TRIG_NOT_SUPPORTED;
    client.nSession = number;
    if (table_.gs_vtChassiSize >= TRIGMGR_MAX_CHASSIS) return PXISA_TRIG_NOT_SUPPORTED;

    int found = -1;
    TrigChassisInfo before{};  // the found record as it was, should its bridges not answer
    for (int c = 0; c < TRIGMGR_MAX_CHASSIS && found < 0; ++c) {
        TrigChassisInfo& stored = table_.chassis[c];
        if (stored.nChassisId == record.nChassisId && stored.ucModelFlag == record.ucModelFlag) {
            int k = 0;
            while (k < TRIGMGR_MAX_CLIENTS &&
                   !(stored.clients[k].nSession == 0 ||
                     (stored.clients[k].nSession == number && TextEqual(stored.clients[k].szClientLabel, label))))
                ++k;
            if (k == TRIGMGR_MAX_CLIENTS) return PXISA_TRIG_NOT_SUPPORTED;
            before = stored;
            stored.clients[k] = client;
            stored.clients[k].ucDisconnect = 0;
            found = c;
        } else if (IsFreeRecord(stored)) {
            int k = FirstFreeSlot(record);
            if (k < 0) return PXISA_TRIG_NOT_SUPPORTED;
            before = stored;
            stored = record;
            ++stored.ucClientSize;
            stored.clients[k] = client;
            stored.clients[k].ucDisconnect = 0;
            found = c;
        }
    }
    if (found < 0) return PXISA_TRIG_NOT_SUPPORTED;

    TrigChassisInfo& stored = table_.chassis[found];
    if (stored.ucModelFlag == 1) {
        // Bridges that do not answer leave no bytes to record: the chassis is not taken.
        BridgeWords words = StoredWords(stored);
        if (ReadBridges(found, words) == BusAccess::failed) {
            stored = before;
            return kBusFailure;
        }
        StoreWords(stored, words);
    } else {
        stored.uBD0 = stored.uBD1 = stored.uBE0 = stored.uBE1 = 0;
    }
    ++table_.gs_vtChassiSize;
    WriteChassisRecord(found);
    return PXISA_TRIG_SUCCESS;
}

int32_t TriggerManager::CloseChassis(int32_t session) {
    Locked locked(store_);
    if (!locked.held()) return kTableUnavailable;
    ReadTrigMgrInfo();
    // FindSession is used instead of Begin because closing needs no driver bound.
    SlotRef slot = FindSession(table_, session);
    if (!slot.found()) return PXISA_TRIG_INVALID;
    TrigChassisInfo& record = table_.chassis[slot.chassis];
    if (record.clients[slot.client].ucDisconnect == 1) return PXISA_TRIG_SESSION_CLOSED;
    // The number, label and held lines stay in the slot, so the lines remain taken until they are
    // released.
    record.clients[slot.client].ucDisconnect = 1;
    --record.ucClientSize;
    WriteChassisRecord(slot.chassis);
    // Register access is off until the next operation binds a driver again.
    hw_.forget();
    return PXISA_TRIG_SUCCESS;
}

}  // namespace qor::pxie
