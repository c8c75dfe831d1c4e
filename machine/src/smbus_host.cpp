/*
 * Emulates an SMBus host controller behind a set of byte registers. Setting START runs the
 * transaction against the addressed device at once, except for byte-by-byte blocks, and its
 * outcome is held back until a deadline worked out from the bytes sent. No timer runs: register
 * accesses and status queries first call advance(), which compares the clock with the deadline and
 * moves the phase on. A transaction that completes or is killed passes its stop to the device, if
 * one is still attached, and goes into a bounded log.
 */
#include "smbus_host.h"

#include <algorithm>

namespace qor::machine {

using namespace ich;

// The running value starts at 0 and is fed one byte at a time. For crc 0 and byte 0x01, seven
// shifts give 0x80 and the eighth carries out, leaving 0x07.
uint8_t smbus_crc8(uint8_t crc, uint8_t byte) {
    // CRC-8 with polynomial x^8 + x^2 + x + 1, the SMBus packet error code.
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    return crc;
}

namespace {

constexpr size_t kLogLimit = 4096;

// One transaction's bytes on the wire, with the running PEC and the count of byte times.
struct Wire {
    SmbusDevice* dev;
    SmbusRecord& rec;
    uint8_t crc = 0;
    unsigned bytes = 0;

    // The address byte enters the PEC and the byte count even if nobody answers: 0x50 goes out as
    // 0xA0 for a write and 0xA1 for a read. The other methods use dev without a null check, so
    // they may be called only after this returned true.
    bool address(uint8_t addr7, bool rd) {
        const uint8_t b = uint8_t(addr7 << 1 | (rd ? 1 : 0));
        crc = smbus_crc8(crc, b);
        ++bytes;
        return dev && dev->start(rd);
    }
    bool put(uint8_t b) {
        crc = smbus_crc8(crc, b);
        ++bytes;
        rec.written.push_back(b);
        return dev->write(b);
    }
    uint8_t get() {
        const uint8_t b = dev->read();
        crc = smbus_crc8(crc, b);
        ++bytes;
        rec.returned.push_back(b);
        return b;
    }
    // The device checks the PEC byte a write ends with and consumes it.
    void put_pec(uint8_t b) {
        ++bytes;
        rec.written.push_back(b);
    }
    // The device sends the PEC of what it saw; a faulty one sends something else.
    uint8_t get_pec(bool corrupt) {
        const uint8_t b = corrupt ? uint8_t(crc ^ 0x5A) : crc;
        ++bytes;
        rec.returned.push_back(b);
        return b;
    }
};

}  // namespace

// Both pointers are borrowed and must outlive the host. The clock counts in the same unit as
// byte_ns_.
SmbusHost::SmbusHost(Clock* clock, std::vector<std::unique_ptr<SmbusDevice>>* devices)
    : clock_(clock), devices_(devices) {}

uint64_t SmbusHost::now() { return (*clock_)(); }

SmbusDevice* SmbusHost::find(uint8_t addr7) {
    for (auto& d : *devices_)
        if (d->address() == addr7) return d.get();
    return nullptr;
}

bool SmbusHost::busy() {
    advance();
    return phase_ != Phase::idle;
}

// Gives the status without taking the INUSE_STS semaphore, which read() would set.
uint8_t SmbusHost::peek_status() {
    advance();
    return uint8_t(sts_ | (phase_ != Phase::idle ? HOST_BUSY : 0));
}

uint8_t SmbusHost::read(unsigned offset) {
    advance();
    switch (offset) {
    case HST_STS: {
        const uint8_t v = uint8_t(sts_ | (phase_ != Phase::idle ? HOST_BUSY : 0));
        // INUSE_STS is a semaphore: the read that finds it clear sets it.
        sts_ |= INUSE_STS;
        return v;
    }
    case HST_CNT:
        // Reading the control register rewinds the block buffer index.
        buffer_index_ = 0;
        return uint8_t(cnt_ & ~START);
    case HST_CMD: return cmd_;
    case XMIT_SLVA: return slva_;
    case HST_D0: return d0_;
    case HST_D1: return d1_;
    case HOST_BLOCK_DB:
        // The index wraps after 32 bytes. Reads and writes share it, so software rewinds it by
        // reading HST_CNT before changing from one to the other.
        if (aux_ctl_ & E32B) return buffer_[buffer_index_++ & 31];
        return blk_;
    case PEC: return pec_;
    case AUX_STS: return aux_sts_;
    case AUX_CTL: return aux_ctl_;
    default: return 0;
    }
}

void SmbusHost::write(unsigned offset, uint8_t value) {
    advance();
    switch (offset) {
    case HST_STS: {
        // Write-1-to-clear; HOST_BUSY is read-only.
        const uint8_t clear = value & uint8_t(~HOST_BUSY);
        // Must be worked out before the bits are cleared, since it needs to know that
        // BYTE_DONE_STS was set. Clearing that bit is what asks for the next byte of a
        // byte-by-byte block.
        const bool byte_done_cleared = (clear & BYTE_DONE_STS) && (sts_ & BYTE_DONE_STS);
        sts_ &= uint8_t(~clear);
        if (byte_done_cleared && phase_ == Phase::byte_wait) {
            // The first byte was moved at start, so block_done_ already counts it. An I2C read has
            // no reachable total and ends only through LAST_BYTE.
            const bool last = block_done_ >= block_total_ || (block_read_ && last_latched_);
            if (last) {
                // Stop condition, after the PEC byte when enabled.
                uint8_t bits = INTR;
                if (current_.pec) {
                    // The Wire that kept the running PEC is gone by now, so the value is rebuilt
                    // from the recorded bytes in bus order: write address, written bytes, then for
                    // a read the read address and the returned bytes.
                    uint8_t crc = smbus_crc8(0, uint8_t(current_.address << 1));
                    for (auto b : current_.written) crc = smbus_crc8(crc, b);
                    if (block_read_) {
                        // The device's PEC follows the last data byte.
                        crc = smbus_crc8(crc, uint8_t(current_.address << 1 | 1));
                        for (auto b : current_.returned) crc = smbus_crc8(crc, b);
                        pec_ = corrupt_pec_ ? uint8_t(crc ^ 0x5A) : crc;
                        current_.returned.push_back(pec_);
                        if (pec_ != crc) {
                            aux_sts_ |= CRCE;
                            bits = DEV_ERR;
                        }
                    } else {
                        // Without AAC the PEC is whatever software put in the register, and a
                        // wrong value ends the write as not acknowledged.
                        if (aux_ctl_ & AAC) pec_ = crc;
                        current_.written.push_back(pec_);
                        if (pec_ != crc) bits = DEV_ERR;
                    }
                }
                finish(bits);
            } else {
                phase_ = Phase::byte_next;
                deadline_ = now() + byte_ns_;
            }
        }
        return;
    }
    case HST_CNT:
        // START is never stored, so it acts once and reads back as 0. KILL takes precedence over
        // it, and START is ignored while a transaction is under way.
        cnt_ = uint8_t(value & ~START);
        if (value & KILL) {
            kill();
            return;
        }
        if ((value & START) && phase_ == Phase::idle) start();
        return;
    case HST_CMD: cmd_ = value; return;
    case XMIT_SLVA: slva_ = value; return;
    case HST_D0: d0_ = value; return;
    case HST_D1: d1_ = value; return;
    case HOST_BLOCK_DB:
        if (aux_ctl_ & E32B)
            buffer_[buffer_index_++ & 31] = value;
        else
            blk_ = value;
        return;
    case PEC: pec_ = value; return;
    case AUX_STS: aux_sts_ &= uint8_t(~(value & CRCE)); return;
    case AUX_CTL: aux_ctl_ = value & (AAC | E32B); return;
    default: return;
    }
}

// The first fault in list order that fits the transaction is used; the others stay for later ones.
// A fault without an address fits every device. A count of 2 serves two transactions and is then
// erased, while a count of 0 is never used up. The copy is taken first because erase invalidates
// the iterator.
std::optional<SmbusFault> SmbusHost::take_fault(uint8_t addr7, bool block_read, bool pec_read) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->address && *it->address != addr7) continue;
        if (it->kind == SmbusFault::Kind::block_count && !block_read) continue;
        if (it->kind == SmbusFault::Kind::bad_pec && !pec_read) continue;
        SmbusFault f = *it;
        if (it->count > 0 && --it->count == 0) faults.erase(it);
        return f;
    }
    return std::nullopt;
}

void SmbusHost::record(SmbusRecord::Result r) {
    current_.result = r;
    log.push_back(current_);
    while (log.size() > kLogLimit) log.pop_front();
}

// The device sees its stop before the status is raised, so a write that latches at the stop is in
// effect once software sees the transaction end. BYTE_DONE_STS is dropped unless it is passed in.
void SmbusHost::finish(uint8_t status_bits) {
    if (dev_) dev_->stop();
    dev_ = nullptr;
    sts_ |= status_bits;
    sts_ &= uint8_t(~BYTE_DONE_STS) | (status_bits & BYTE_DONE_STS);
    phase_ = Phase::idle;
    SmbusRecord::Result r = SmbusRecord::Result::ok;
    if (status_bits & BUS_ERR)
        r = SmbusRecord::Result::collision;
    else if (aux_sts_ & CRCE && (status_bits & DEV_ERR))
        r = SmbusRecord::Result::crc_error;
    else if (status_bits & DEV_ERR)
        r = SmbusRecord::Result::no_ack;
    else if (status_bits & FAILED)
        r = SmbusRecord::Result::failed;
    record(r);
}

// The only way out of the stuck phase. The device still gets a stop, so bytes it has already
// accepted may take effect.
void SmbusHost::kill() {
    if (phase_ == Phase::idle) return;
    if (dev_) dev_->stop();
    dev_ = nullptr;
    phase_ = Phase::idle;
    sts_ = uint8_t((sts_ & ~BYTE_DONE_STS) | FAILED);
    record(SmbusRecord::Result::killed);
}

// Sets the outcome but leaves it to advance() to finish. With a time already reached, the next
// register access completes it.
void SmbusHost::end_at(uint64_t when, uint8_t status) {
    phase_ = Phase::running;
    deadline_ = when;
    pending_status_ = status;
}

// Expects an idle host. The device and the record are set up first, then an injected fault may
// replace the normal course, and the rest depends on the command kind.
void SmbusHost::start() {
    const uint8_t kind = (cnt_ & SMB_CMD_MASK) >> 2;
    const uint8_t addr7 = slva_ >> 1;
    const bool rd = slva_ & 1;
    const bool pec = (cnt_ & PEC_EN) && kind != CMD_QUICK;
    const bool e32b = aux_ctl_ & E32B;
    current_ = SmbusRecord{};
    current_.address = addr7;
    current_.command_kind = kind;
    current_.read = rd;
    current_.pec = pec;
    dev_ = find(addr7);
    block_read_ = false;
    forced_count_.reset();
    aux_sts_ &= uint8_t(~CRCE);

    const bool is_block_read = rd && (kind == CMD_BLOCK || kind == CMD_I2C_READ);
    const bool reads_pec = pec && (rd || kind == CMD_PROC_CALL);
    const uint64_t t0 = now();
    // Counted before anything can fail, so refused and faulted transactions are included.
    ++started_;
    if (kind == CMD_BLOCK_PROC) {
        // Block process calls are not modelled: the host reports them failed without bus traffic.
        return end_at(t0, FAILED);
    }
    if (auto f = take_fault(addr7, is_block_read, reads_pec)) {
        using K = SmbusFault::Kind;
        switch (f->kind) {
        case K::no_ack: dev_ = nullptr; break;  // handled below as an absent device
        // With dev_ null the device sees neither start nor stop, and its state stays as it was.
        case K::collision: dev_ = nullptr; return end_at(t0 + byte_ns_, BUS_ERR);
        case K::failed: dev_ = nullptr; return end_at(t0 + byte_ns_, FAILED);
        case K::stuck_busy:
            dev_ = nullptr;
            phase_ = Phase::stuck;
            return;
        case K::block_count: forced_count_ = f->block_count; break;
        // The result field only carries the mark to the lines below, where it becomes corrupt_pec
        // and is reset.
        case K::bad_pec: current_.result = SmbusRecord::Result::crc_error; break;
        }
    }
    const bool corrupt_pec = current_.result == SmbusRecord::Result::crc_error;
    current_.result = SmbusRecord::Result::ok;

    Wire w{dev_, current_};
    // Counts the bytes up to the refusal: an absent device costs one byte time, a refused command
    // byte two.
    auto nak = [&]() { end_at(t0 + std::max(1u, w.bytes) * byte_ns_, DEV_ERR); };
    // The command phase: address for write, then the command byte (all kinds but quick and byte).
    auto header = [&]() -> bool {
        if (!w.address(addr7, false)) return false;
        return w.put(cmd_);
    };

    if ((kind == CMD_BLOCK || kind == CMD_I2C_READ) && !e32b) {
        // Byte-by-byte: the header and the first byte now; each further byte after software clears
        // BYTE_DONE_STS.
        block_read_ = rd;
        if (!header()) return nak();
        if (rd) {
            if (!w.address(addr7, true)) return nak();
            if (kind == CMD_BLOCK) {
                uint8_t count = w.get();
                if (forced_count_) {
                    count = *forced_count_;
                    current_.returned.back() = count;
                }
                d0_ = count;
                // The first data byte is fetched below whatever the count, so a count of 0 is
                // handled as 1.
                block_total_ = std::max<unsigned>(count, 1);
            } else {
                block_total_ = ~0u;  // an I2C read runs until software marks the last byte
            }
            blk_ = w.get();
        } else {
            block_total_ = d0_;
            if (!w.put(d0_)) return nak();
            if (block_total_ == 0) return end_at(t0 + w.bytes * byte_ns_, INTR);
            if (!w.put(blk_)) return nak();
        }
        block_done_ = 1;
        last_latched_ = cnt_ & LAST_BYTE;
        phase_ = Phase::byte_next;
        // A block read has used five byte times here: address, command, read address, count and
        // first data byte.
        deadline_ = t0 + w.bytes * byte_ns_;
        // Tells advance() that the first byte is already transferred and only its status is due.
        pending_status_ = BYTE_DONE_STS;
        corrupt_pec_ = corrupt_pec;
        return;
    }

    pending_status_ = INTR;
    // Read data is kept aside so that a refused transaction leaves HST_D0 and HST_D1 unchanged.
    uint8_t nd0 = d0_, nd1 = d1_;
    switch (kind) {
    case CMD_QUICK:
        if (!w.address(addr7, rd)) return nak();
        break;
    // A send-byte has no command phase: its single data byte comes from HST_CMD, and a received
    // byte goes to HST_D0.
    case CMD_BYTE:
        if (!w.address(addr7, rd)) return nak();
        if (rd)
            nd0 = w.get();
        else if (!w.put(cmd_))
            return nak();
        break;
    case CMD_BYTE_DATA:
    case CMD_WORD_DATA:
        if (!header()) return nak();
        if (rd) {
            if (!w.address(addr7, true)) return nak();
            nd0 = w.get();
            if (kind == CMD_WORD_DATA) nd1 = w.get();
        } else {
            if (!w.put(d0_)) return nak();
            if (kind == CMD_WORD_DATA && !w.put(d1_)) return nak();
        }
        break;
    case CMD_PROC_CALL:
        // The order of the tests is the order on the wire, and the first refusal stops the rest.
        if (!header() || !w.put(d0_) || !w.put(d1_) || !w.address(addr7, true)) return nak();
        nd0 = w.get();
        nd1 = w.get();
        break;
    case CMD_BLOCK:  // 32-byte buffer mode
        // A count the buffer cannot hold: refused before anything reaches the bus.
        if (!rd && (d0_ == 0 || d0_ > 32)) return end_at(t0, FAILED);
        if (!header()) return nak();
        if (rd) {
            if (!w.address(addr7, true)) return nak();
            uint8_t count = w.get();
            if (forced_count_) {
                count = *forced_count_;
                current_.returned.back() = count;
            }
            // HST_D0 gets the full count even when fewer bytes are stored: for 40 it reads 40,
            // with 32 bytes in the buffer. The running PEC covers the count the device sent, so a
            // forced one causes no CRC error.
            nd0 = count;
            // The buffer holds 32 bytes; the host does not read past it.
            for (unsigned i = 0; i < std::min<unsigned>(count, 32); ++i) buffer_[i] = w.get();
        } else {
            if (!w.put(d0_)) return nak();
            for (unsigned i = 0; i < d0_; ++i)
                if (!w.put(buffer_[i])) return nak();
        }
        break;
    default: break;
    }
    if (pec) {
        if (rd || kind == CMD_PROC_CALL) {
            // For a read the host compares the PEC and flags CRCE; for a write the device judges
            // it, and a mismatch shows only as DEV_ERR.
            const uint8_t expect = w.crc;
            pec_ = w.get_pec(corrupt_pec);
            if (pec_ != expect) {
                aux_sts_ |= CRCE;
                pending_status_ = DEV_ERR;
            }
        } else {
            const uint8_t sent = (aux_ctl_ & AAC) ? w.crc : pec_;
            w.put_pec(sent);
            // A device that checks PEC does not acknowledge a wrong one.
            if (sent != w.crc) pending_status_ = DEV_ERR;
        }
    }
    d0_ = nd0;
    d1_ = nd1;
    phase_ = Phase::running;
    // A word write with PEC lasts five byte times: address, command, two data bytes and the PEC.
    deadline_ = t0 + std::max(1u, w.bytes) * byte_ns_;
}

// Moves one byte after the first. Software must load HOST_BLOCK_DB, or set LAST_BYTE for a read,
// before clearing BYTE_DONE_STS, because both are sampled here. For a two-byte I2C read, LAST_BYTE
// is set after the first byte; the second is then fetched with the flag latched, and clearing
// BYTE_DONE_STS again ends the transfer.
void SmbusHost::run_block_byte_step() {
    Wire w{dev_, current_};
    if (block_read_) {
        blk_ = w.get();
    } else if (!w.put(blk_)) {
        finish(DEV_ERR);
        return;
    }
    ++block_done_;
    last_latched_ = cnt_ & LAST_BYTE;
    sts_ |= BYTE_DONE_STS;
    phase_ = Phase::byte_wait;
}

// Makes at most one phase change per call. Idle, stuck and byte_wait do not depend on time; only a
// register write leaves them.
void SmbusHost::advance() {
    if (phase_ == Phase::idle || phase_ == Phase::stuck || phase_ == Phase::byte_wait) return;
    if (now() < deadline_) return;
    if (phase_ == Phase::running) {
        finish(pending_status_);
        return;
    }
    // byte_next: the first byte was put on the wire at start; later ones now.
    if (pending_status_ == BYTE_DONE_STS) {
        // Zero makes later passes through byte_next transfer a byte instead of only reporting one.
        pending_status_ = 0;
        sts_ |= BYTE_DONE_STS;
        phase_ = Phase::byte_wait;
        return;
    }
    run_block_byte_step();
}

}  // namespace qor::machine
