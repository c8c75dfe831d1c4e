// An in-process stand-in for a system module driver's SMBus operation: holds the two bridge
// registers, records every transaction and answers scripted statuses.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qorpxi/pxisa_sysmodule.h"
#include "qorpxi/trigger_bridge.h"

namespace qor::svc::test {

struct Transaction {
    std::string name, address_info;
    int protocol, address, command, pec, wr_count;
    std::vector<uint8_t> wr;  // what the write buffer held (wr_count bytes)
    int rd_count_in;
};

class FakeSmbus {
public:
    std::map<int, uint16_t> registers{{qor::trig::kBridgeRegister[0], qor::trig::kBridgeIdle},
                                      {qor::trig::kBridgeRegister[1], qor::trig::kBridgeIdle}};
    std::vector<Transaction> log;
    // Statuses answered, in order, before falling back to 0; reads and writes separately.
    std::deque<int32_t> read_status, write_status;
    // When set, every write answers this.
    bool fail_all_writes = false;
    int32_t write_failure = 0;

    FakeSmbus() { current() = this; }
    ~FakeSmbus() { current() = nullptr; }
    FakeSmbus(const FakeSmbus&) = delete;
    FakeSmbus& operator=(const FakeSmbus&) = delete;

    static PFN_PXISA_SystemModule_SMBusOperation entry() { return &operation; }

    int writes() const {
        int n = 0;
        for (const auto& t : log) n += t.protocol == SMBUS_WRITE_WORD;
        return n;
    }
    int reads() const { return int(log.size()) - writes(); }

private:
    static FakeSmbus*& current() {
        static FakeSmbus* c = nullptr;
        return c;
    }

    static int32_t WINAPI operation(const char* name, const char* address_info, int32_t protocol, int32_t address,
                                    int32_t command, int32_t pec, int32_t wr_count, const uint8_t* wr,
                                    int32_t* rd_count, uint8_t* rd) {
        FakeSmbus& f = *current();
        Transaction t{name, address_info, protocol, address, command, pec, wr_count, {}, rd_count ? *rd_count : -1};
        for (int i = 0; i < wr_count && wr; ++i) t.wr.push_back(wr[i]);
        f.log.push_back(t);
        if (protocol == SMBUS_READ_WORD) {
            int32_t s = 0;
            if (!f.read_status.empty()) {
                s = f.read_status.front();
                f.read_status.pop_front();
            }
            if ((s & 0xFFFF) != 0) {
                // A failing driver may leave garbage behind.
                rd[0] = 0x5A;
                rd[1] = 0xA5;
                return s;
            }
            const uint16_t w = f.registers[command];
            rd[0] = uint8_t(w & 0xFF);
            rd[1] = uint8_t(w >> 8);
            *rd_count = 2;
            return s;
        }
        if (protocol == SMBUS_WRITE_WORD) {
            int32_t s = f.fail_all_writes ? f.write_failure : 0;
            if (!f.write_status.empty()) {
                s = f.write_status.front();
                f.write_status.pop_front();
            }
            if (s == 0 && wr_count == 2) f.registers[command] = uint16_t(wr[0] | (wr[1] << 8));
            return s;
        }
        return SM_ERROR_INVALID_PARAMETER;
    }
};

// What the registers say about line n of each segment: how many bridges drive it.
inline int drivers_of(const std::map<int, uint16_t>& regs, int segment, int n) {
    using namespace qor::trig;
    const Segment seg(segment);
    int count = 0;
    for (int b = 0; b < kBridgeCount; ++b) {
        const BridgeLine l{regs.at(kBridgeRegister[b]), Line(n)};
        count += (seg == upper_segment(b) && l.drives_up()) + (seg == lower_segment(b) && l.drives_down());
    }
    return count;
}

}  // namespace qor::svc::test
