// The SMBus host controller of Intel's I/O controller hubs, as the published register model
// describes it, driving the devices of one SMBus. A register core: reads and writes by offset from
// the I/O base; time advances lazily on each access against the injected clock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "qormachine/machine.h"
#include "smbus_device.h"

namespace qor::machine {

namespace ich {
// Register offsets from the I/O base.
constexpr unsigned HST_STS = 0x00, HST_CNT = 0x02, HST_CMD = 0x03, XMIT_SLVA = 0x04, HST_D0 = 0x05, HST_D1 = 0x06,
                   HOST_BLOCK_DB = 0x07, PEC = 0x08, RCV_SLVA = 0x09, AUX_STS = 0x0C, AUX_CTL = 0x0D;
// HST_STS
constexpr uint8_t HOST_BUSY = 0x01, INTR = 0x02, DEV_ERR = 0x04, BUS_ERR = 0x08, FAILED = 0x10, SMBALERT_STS = 0x20,
                  INUSE_STS = 0x40, BYTE_DONE_STS = 0x80;
// HST_CNT
constexpr uint8_t INTREN = 0x01, KILL = 0x02, SMB_CMD_MASK = 0x1C, LAST_BYTE = 0x20, START = 0x40, PEC_EN = 0x80;
constexpr uint8_t CMD_QUICK = 0, CMD_BYTE = 1, CMD_BYTE_DATA = 2, CMD_WORD_DATA = 3, CMD_PROC_CALL = 4, CMD_BLOCK = 5,
                  CMD_I2C_READ = 6, CMD_BLOCK_PROC = 7;
// AUX_STS / AUX_CTL
constexpr uint8_t CRCE = 0x01;
constexpr uint8_t AAC = 0x01, E32B = 0x02;
}  // namespace ich

uint8_t smbus_crc8(uint8_t crc, uint8_t byte);

class SmbusHost {
public:
    SmbusHost(Clock* clock, std::vector<std::unique_ptr<SmbusDevice>>* devices);

    uint8_t read(unsigned offset);
    void write(unsigned offset, uint8_t value);

    void set_byte_time(uint64_t ns) { byte_ns_ = ns; }
    bool busy();
    // The host status as software would read it, without the INUSE_STS side effect of a read.
    uint8_t peek_status();
    // Transactions started on the bus since power-on (a start while busy starts none).
    uint64_t started() const { return started_; }

    std::vector<SmbusFault> faults;
    std::deque<SmbusRecord> log;

private:
    enum class Phase {
        idle,
        running,    // the whole transaction completes at deadline_
        stuck,      // never completes; only KILL ends it
        byte_next,  // block byte-by-byte: the next byte is on the bus until deadline_
        byte_wait,  // block byte-by-byte: BYTE_DONE_STS set, waiting for software to clear it
    };
    uint64_t now();
    void advance();
    void start();
    void kill();
    void finish(uint8_t status_bits);
    void end_at(uint64_t when, uint8_t status);  // the transaction completes then with status
    SmbusDevice* find(uint8_t addr7);
    std::optional<SmbusFault> take_fault(uint8_t addr7, bool block_read, bool pec_read);
    void run_block_byte_step();  // one byte of a byte-by-byte block transfer reaches the bus
    void record(SmbusRecord::Result r);

    // Registers.
    uint8_t sts_ = 0, cnt_ = 0, cmd_ = 0, slva_ = 0, d0_ = 0, d1_ = 0, blk_ = 0, pec_ = 0;
    uint8_t aux_sts_ = 0, aux_ctl_ = 0;
    uint8_t buffer_[32] = {};  // the 32-byte block buffer (E32B)
    unsigned buffer_index_ = 0;

    Clock* clock_;
    std::vector<std::unique_ptr<SmbusDevice>>* devices_;
    uint64_t byte_ns_ = 90'000;
    uint64_t started_ = 0;

    // The transaction in progress.
    Phase phase_ = Phase::idle;
    uint64_t deadline_ = 0;
    uint8_t pending_status_ = 0;  // status bits set at completion of a `running` transaction
    SmbusRecord current_;
    SmbusDevice* dev_ = nullptr;
    bool block_read_ = false;
    unsigned block_total_ = 0, block_done_ = 0;
    bool last_latched_ = false;
    std::optional<uint8_t> forced_count_;
    bool corrupt_pec_ = false;
};

}  // namespace qor::machine
