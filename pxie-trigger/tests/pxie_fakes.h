// The trigger operations' outside world for the tests: an in-memory table store and a simulated set
// of chassis with bridge registers whose SMBus can be made to fail.
#pragma once

#include <string.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sessions_core.h"

namespace qor::pxie {

// The driver's side: records only, header words read back as zero; fails every transfer when not
// open, like a process whose device did not open.
class MemoryStore : public TableStore {
public:
    bool read(TrigMgrInfo& table) override {
        ++reads;
        if (break_reads) {
            // The transfer broke part way: some of the buffer is written, the call fails.
            memset(reinterpret_cast<char*>(&table), 0xEE, sizeof table / 2);
            return false;
        }
        if (!open) return false;
        std::lock_guard<std::mutex> guard(data_);
        memcpy(table.chassis, records, sizeof records);
        table.nTotalClient = table.gs_vtChassiSize = table.nWriteIndex = 0;
        return true;
    }
    bool write(TrigMgrInfo& table) override {
        ++writes;
        if (!open || table.nWriteIndex < 0 || table.nWriteIndex >= TRIGMGR_MAX_CHASSIS) return false;
        std::lock_guard<std::mutex> guard(data_);
        records[table.nWriteIndex] = table.chassis[table.nWriteIndex];
        return true;
    }
    bool lock() override {
        if (lock_fails) return false;
        if (locking) operation_.lock();
        return true;
    }
    void unlock() override {
        if (locking) operation_.unlock();
    }

    bool open = true;
    bool locking = true;
    bool lock_fails = false;
    bool break_reads = false;
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    TrigChassisInfo records[TRIGMGR_MAX_CHASSIS] = {};

private:
    std::mutex data_;
    std::mutex operation_;
};

struct Description {
    std::string vendor, model, serial;
};

// Chassis descriptions by number, controllers with drivers by their model, and the two bridge
// registers of each controller by its address.
class FakeHardware : public ChassisHardware {
public:
    void read_chassis_description(int32_t chassis, TrigChassisInfo& record) override {
        auto it = chassis_.find(chassis);
        if (it == chassis_.end()) return;
        strncpy(record.szVendor, it->second.vendor.c_str(), TRIGMGR_TEXT - 1);
        strncpy(record.szModel, it->second.model.c_str(), TRIGMGR_TEXT - 1);
        strncpy(record.szSerialNumber, it->second.serial.c_str(), TRIGMGR_TEXT - 1);
    }
    void read_controller_description(int32_t chassis, TrigChassisInfo& record) override {
        strcpy(record.szContVendor, "QOR Instruments Corporation");
        strcpy(record.szContModel, driverless_.count(chassis) ? "KQC-none" : "KQC1");
        snprintf(record.szAddress, sizeof record.szAddress, "bus%d", chassis);
    }
    void bind(const TrigChassisInfo& record) override {
        ++binds;
        bound = strcmp(record.szContModel, "KQC1") == 0;
    }
    void forget() override { bound = false; }
    BusAccess read_register(const TrigChassisInfo& record, uint8_t reg, uint8_t bytes[2]) override {
        if (!bound) return BusAccess::no_driver;
        ++transactions;
        if (fail_reads || take_fault()) return BusAccess::failed;
        auto& r = registers[record.szAddress];
        bytes[0] = r[reg == 0x1C ? 0 : 2] & ~stuck_low;
        bytes[1] = r[reg == 0x1C ? 1 : 3];
        return BusAccess::done;
    }
    BusAccess write_register(const TrigChassisInfo& record, uint8_t reg, const uint8_t bytes[2]) override {
        if (!bound) return BusAccess::no_driver;
        ++transactions;
        if (fail_writes || take_fault()) return BusAccess::failed;
        writes.push_back({record.szAddress, reg, bytes[0], bytes[1]});
        auto& r = registers[record.szAddress];
        r[reg == 0x1C ? 0 : 2] = bytes[0];
        r[reg == 0x1C ? 1 : 3] = bytes[1];
        return BusAccess::done;
    }

    void add(int32_t chassis, Description d) { chassis_[chassis] = std::move(d); }
    void without_driver(int32_t chassis) { driverless_[chassis] = true; }

    struct Write {
        std::string address;
        uint8_t reg, b0, b1;
        bool operator==(const Write& o) const {
            return address == o.address && reg == o.reg && b0 == o.b0 && b1 == o.b1;
        }
    };
    std::vector<Write> writes;
    // BD0, BE0, BD1, BE1 per controller address; a new controller passes no line.
    std::map<std::string, std::array<uint8_t, 4>> registers;
    bool bound = false;
    // Every read, every write, or the next `failing` transactions of either kind fail on the bus.
    bool fail_reads = false;
    bool fail_writes = false;
    unsigned failing = 0;
    int fail_on = -1;       // and the transaction with this number
    int transactions = 0;   // reads and writes that reached the bus
    uint8_t stuck_low = 0;  // direction bits of both bridges that always read back as 0
    int binds = 0;

private:
    bool take_fault() {
        if (transactions == fail_on) return true;
        if (failing == 0) return false;
        --failing;
        return true;
    }
    std::map<int32_t, Description> chassis_;
    std::map<int32_t, bool> driverless_;
};

// The segments that drive line n of `segment`, from a controller's four bridge bytes (BD0, BE0,
// BD1, BE1).
inline std::vector<int> Drivers(const std::array<uint8_t, 4>& r, int segment, int n) {
    const trig::LineDrivers d =
        trig::drivers_of(uint16_t(r[0] | r[1] << 8), uint16_t(r[2] | r[3] << 8), Segment(segment), Line(n));
    std::vector<int> from;
    for (int i = 0; i < d.count; ++i) from.push_back(d.from[i].number());
    return from;
}

// Where a routing chassis' stored record and its bridges disagree, as text; empty when they agree.
// The stored bytes are the registers; a routed line is driven by exactly the source the record
// reports and by nothing else; a line not routed is not driven, unless `start` (the registers as the
// manager first found them) already drove it so; the chassis state of each line is its holder's.
inline std::string Disagreement(const TrigChassisInfo& record, const std::array<uint8_t, 4>& regs,
                                const std::array<uint8_t, 4>& start) {
    std::string out;
    const std::array<uint8_t, 4> stored = {record.uBD0, record.uBE0, record.uBD1, record.uBE1};
    if (stored != regs) out += "the stored bridge bytes are not the registers; ";
    for (int seg = 1; seg <= TRIGMGR_SEGMENTS; ++seg)
        for (int n = 0; n < TRIGMGR_LINES; ++n) {
            const std::string at = std::to_string(seg) + ":" + std::to_string(n);
            const uint8_t state = record.ucLineStatus[seg - 1][n];
            const std::vector<int> now = Drivers(regs, seg, n);
            if (now.size() > 1) out += at + " has two drivers; ";
            const LineFeed feed = LineSource(record, Segment(seg), Line(n));
            if (state == kPXISA_Trig_Routed) {
                if (feed.segment == Segment(0)) out += at + " is routed from 0:0; ";
                if (now != std::vector<int>{feed.segment.number()}) out += at + " is not driven from its source; ";
            } else if (!now.empty() && now != Drivers(start, seg, n)) {
                out += at + " is driven and not routed; ";
            }
            int holders = 0;
            for (const TrigClientInfo& c : record.clients) {
                const uint8_t held = c.ucLineStatus[seg - 1][n];
                if (c.nSession == 0 || held == kPXISA_Trig_NotReserved) continue;
                ++holders;
                if (held != state) out += at + " has a holder whose state is not the chassis'; ";
            }
            if (holders != (state == kPXISA_Trig_NotReserved ? 0 : 1))
                out += at + " has " + std::to_string(holders) + " holders; ";
        }
    return out;
}

}  // namespace qor::pxie
