#include "smbus_engine.h"

#include <string.h>

namespace smbhost {
namespace {

// Register offsets from the I/O base.
constexpr unsigned HST_STS = 0x00, HST_CNT = 0x02, HST_CMD = 0x03, XMIT_SLVA = 0x04, HST_D0 = 0x05, HST_D1 = 0x06,
                   HOST_BLOCK_DB = 0x07, AUX_CTL = 0x0D;
// Host status; every bit but HOST_BUSY is cleared by writing 1.
constexpr uint8_t HOST_BUSY = 0x01, INTR = 0x02, DEV_ERR = 0x04, BUS_ERR = 0x08, FAILED = 0x10, BYTE_DONE = 0x80;
constexpr uint8_t kErrorBits = INTR | DEV_ERR | BUS_ERR | FAILED | BYTE_DONE;  // 0x9E
constexpr uint8_t kFailureBits = DEV_ERR | BUS_ERR | FAILED;
// Host control.
constexpr uint8_t KILL = 0x02, LAST_BYTE = 0x20, START = 0x40;
constexpr uint8_t CMD_QUICK = 0x00, CMD_BYTE = 0x04, CMD_BYTE_DATA = 0x08, CMD_WORD_DATA = 0x0C,
                  CMD_PROCESS_CALL = 0x10, CMD_BLOCK = 0x14;
// Auxiliary control: append the PEC byte in hardware; the 32-byte block buffer.
constexpr uint8_t AAC = 0x01, E32B = 0x02;

constexpr uint32_t kGapUs = 4;        // after register writes and data register reads
constexpr unsigned kPollReads = 101;  // status reads at the default interval before a time-out
// How long a wait lasts before it counts as a time-out, whatever the interval.
constexpr uint32_t kPollBudgetUs = kPollReads * kDefaultPollUs;
constexpr uint32_t kKillUs = 1000;  // the kill bit is held this long
constexpr uint32_t kEepromSettleUs = 100;
constexpr unsigned kEepromIdleReads = 100;
constexpr uint8_t kEepromReadAddress = 0xA5;  // device 0x52, read
constexpr unsigned kBlockMax = SMBHOST_BLOCK_MAX;
// A drained block read gets the whole budget of a poll before the host is killed.
constexpr unsigned kDrainRounds = kPollBudgetUs / kGapUs;

constexpr uint32_t kGpio17 = 1u << 17;
constexpr unsigned GPIO_USE_SEL = 0x00, GP_IO_SEL = 0x04, GP_LVL = 0x0C;

}  // namespace

uint32_t poll_interval_us(uint32_t configured) {
    return configured >= kFastestPollUs && configured <= kDefaultPollUs ? configured : kDefaultPollUs;
}

Engine::Engine(Hardware& hw, uint32_t io_base, uint32_t gpio_base, uint32_t poll_us)
    : hw_(hw),
      io_base_(io_base),
      gpio_base_(gpio_base),
      poll_us_(poll_interval_us(poll_us)),
      poll_reads_((kPollBudgetUs + poll_us_ - 1) / poll_us_) {}

uint64_t delay_ticks(uint32_t microseconds, uint64_t frequency) {
    return (uint64_t(microseconds) * frequency + 999999) / 1000000;
}

uint8_t Engine::reg(unsigned offset) { return hw_.in8(io_base_ + offset); }
void Engine::set(unsigned offset, uint8_t value) { hw_.out8(io_base_ + offset, value); }
void Engine::set_and_wait(unsigned offset, uint8_t value) {
    set(offset, value);
    hw_.delay_us(kGapUs);
}
uint8_t Engine::data(unsigned offset) {
    uint8_t v = reg(offset);
    hw_.delay_us(kGapUs);
    return v;
}

void Engine::gpio_bit(unsigned offset, bool on) {
    uint32_t v = hw_.in32(gpio_base_ + offset);
    hw_.out32(gpio_base_ + offset, on ? v | kGpio17 : v & ~kGpio17);
}

void Engine::gpio17(bool on) {
    if (gpio_base_ == 0) return;  // the 0x3800 chipset path knows no GPIO block
    gpio_bit(GPIO_USE_SEL, true);
    gpio_bit(GP_IO_SEL, false);  // output
    gpio_bit(GP_LVL, on);
}

// The host must be idle with no stale status before a start; stale bits get one chance to clear.
int32_t Engine::pre_start() {
    uint8_t s = reg(HST_STS);
    if (s & HOST_BUSY) return kBusError;
    if (s & kErrorBits) {
        set_and_wait(HST_STS, uint8_t(s & kErrorBits));
        if (reg(HST_STS) & kErrorBits) return kBusError;
    }
    return kSuccess;
}

template <class Busy>
bool Engine::poll(uint8_t* status, Busy busy) {
    unsigned reads = 0;
    do {
        hw_.delay_us(poll_us_);
        *status = reg(HST_STS);
    } while (busy(*status) && ++reads < poll_reads_);
    return busy(*status);
}

// Maps the last status to one result; a hung transaction is killed and every failure leaves the
// status bits cleared, so the next pre-start check finds the host usable.
int32_t Engine::complete(uint8_t status, bool timed_out) {
    if (timed_out) {
        uint8_t control = reg(HST_CNT);
        set(HST_CNT, uint8_t(control | KILL));
        hw_.delay_us(kKillUs);
        set(HST_CNT, uint8_t(control & ~KILL));
        (void)reg(HST_STS);
        set_and_wait(HST_STS, kErrorBits);
        return kTimeout;
    }
    int32_t r = (status & BUS_ERR)   ? kBusError
                : (status & DEV_ERR) ? kDeviceError
                : (status & FAILED)  ? kFailed
                                     : kSuccess;
    if (r != kSuccess) {
        set_and_wait(HST_STS, uint8_t(status & kErrorBits));
        (void)reg(HST_STS);
    }
    return r;
}

int32_t Engine::run_command(uint8_t command) {
    int32_t r = pre_start();
    if (r != kSuccess) return r;
    set(HST_CNT, uint8_t(command | START));
    uint8_t s = 0;
    bool timed_out = poll(&s, [](uint8_t v) { return (v & HOST_BUSY) != 0; });
    r = complete(s, timed_out);
    if (r != kSuccess) return r;
    set_and_wait(HST_STS, INTR);
    return kSuccess;
}

// A block read whose byte count cannot be right: let the device finish its bytes so the host ends
// idle. Bounded: a host that never stops is killed.
void Engine::drain() {
    unsigned rounds = 0;
    while (reg(HST_STS) & HOST_BUSY) {
        if (++rounds > kDrainRounds) {
            (void)complete(0, true);
            return;
        }
        set_and_wait(HST_STS, BYTE_DONE);
    }
    set(HST_STS, INTR);
}

// Byte by byte: the 32-byte block buffer is never enabled.
int32_t Engine::block_transfer(bool read, uint8_t w[kWorkBufferSize]) {
    if (read)
        w[0] = kBlockMax;
    else if (w[0] == 0)
        w[0] = 1;
    else if (w[0] > kBlockMax)
        w[0] = kBlockMax;
    int32_t r = pre_start();
    if (r != kSuccess) return r;
    if (!read) {
        set_and_wait(HST_D0, w[0]);
        set_and_wait(HOST_BLOCK_DB, w[1]);
    }
    unsigned n = w[0];
    for (unsigned i = 1; i <= n; ++i) {
        set_and_wait(HST_CNT, uint8_t(read && i == n ? CMD_BLOCK | LAST_BYTE : CMD_BLOCK));
        if (i == 1) set_and_wait(HST_CNT, uint8_t(reg(HST_CNT) | START));
        // A failed transaction never brings BYTE_DONE: it ends the wait with its own status.
        uint8_t s = 0;
        bool timed_out =
            poll(&s, [](uint8_t v) { return !(v & BYTE_DONE) && !(!(v & HOST_BUSY) && (v & kFailureBits)); });
        r = complete(s, timed_out);
        if (r != kSuccess) return r;
        if (read && i == 1) {
            n = data(HST_D0);
            if (n < 1 || n > kBlockMax) {
                drain();
                return kDeviceError;
            }
            w[0] = uint8_t(n);
        }
        if (read)
            w[i] = data(HOST_BLOCK_DB);
        else if (i < n)
            set_and_wait(HOST_BLOCK_DB, w[i + 1]);
        set_and_wait(HST_STS, uint8_t(BYTE_DONE | INTR));
    }
    // The stop (after the PEC byte, when there is one) raises INTR; waiting for it and clearing it
    // leaves the host idle with a clean status, with or without PEC. A host still busy then never
    // stops on its own (a write sent to a read address runs as a read that wants more bytes): it
    // is killed and the request fails, instead of leaving every later request a busy host.
    uint8_t s = 0;
    if (poll(&s, [](uint8_t v) { return (v & INTR) == 0; }) && (s & HOST_BUSY)) return complete(s, true);
    set_and_wait(HST_STS, s);
    return kSuccess;
}

int32_t Engine::transaction(uint16_t address, bool pec, bool read, uint8_t command, unsigned type,
                            uint8_t w[kWorkBufferSize]) {
    if (type > kBlock) return kInvalidRequest;
    const bool hardware_pec = pec && type != kQuick;
    const uint8_t target = uint8_t(address | (read ? 1 : 0));
    uint8_t value = CMD_QUICK;
    switch (type) {
    case kQuick: set_and_wait(XMIT_SLVA, target); break;
    case kByte:
        set_and_wait(XMIT_SLVA, target);
        if (!read) set_and_wait(HST_CMD, command);
        value = CMD_BYTE;
        break;
    case kByteData:
        set_and_wait(XMIT_SLVA, target);
        set_and_wait(HST_CMD, command);
        if (!read) set_and_wait(HST_D0, w[0]);
        value = CMD_BYTE_DATA;
        break;
    case kWordData:
        set_and_wait(XMIT_SLVA, target);
        set_and_wait(HST_CMD, command);
        if (!read) {
            set_and_wait(HST_D0, w[0]);
            set_and_wait(HST_D1, w[1]);
        }
        value = CMD_WORD_DATA;
        break;
    case kProcessCall:
        set_and_wait(XMIT_SLVA, uint8_t(address));  // written first; the host turns the bus round
        set_and_wait(HST_CMD, command);
        set_and_wait(HST_D0, w[0]);
        set_and_wait(HST_D1, w[1]);
        value = CMD_PROCESS_CALL;
        break;
    case kBlock:
        set_and_wait(XMIT_SLVA, target);
        set_and_wait(HST_CMD, command);
        value = CMD_BLOCK;
        break;
    }
    uint8_t aux = reg(AUX_CTL);
    set_and_wait(AUX_CTL, uint8_t(hardware_pec ? aux | AAC : aux & ~AAC));

    int32_t r = type == kBlock ? block_transfer(read, w) : run_command(value);
    if (hardware_pec || type == kBlock) set_and_wait(AUX_CTL, uint8_t(reg(AUX_CTL) & ~(AAC | E32B)));
    if (type == kBlock || r != kSuccess) return r;
    if (read || type == kProcessCall) {
        if (value == CMD_BYTE || value == CMD_BYTE_DATA) {
            w[0] = data(HST_D0);
        } else if (value == CMD_WORD_DATA || value == CMD_PROCESS_CALL) {
            w[0] = data(HST_D0);
            w[1] = data(HST_D1);
        }
    }
    return kSuccess;
}

int32_t Engine::request(SMBHOST_REQUEST& r) {
    uint8_t w[kWorkBufferSize] = {};
    uint8_t command = uint8_t(r.command);
    unsigned type = 0;
    bool read = false;
    switch (r.protocol) {
    case SMBHOST_QUICK_COMMAND: type = kQuick; break;
    case SMBHOST_SEND_BYTE:
        type = kByte;
        w[0] = r.data[0];
        command = r.data[0];  // the byte travels in the host command register
        break;
    case SMBHOST_RECEIVE_BYTE: type = kByte, read = true; break;
    case SMBHOST_WRITE_BYTE: type = kByteData, w[0] = r.data[0]; break;
    case SMBHOST_READ_BYTE: type = kByteData, read = true; break;
    case SMBHOST_WRITE_WORD:
        type = kWordData;
        w[0] = r.data[0];
        w[1] = r.data[1];
        break;
    case SMBHOST_READ_WORD: type = kWordData, read = true; break;
    case SMBHOST_PROCESS_CALL:
        type = kProcessCall, read = true;
        w[0] = r.data[0];
        w[1] = r.data[1];
        break;
    case SMBHOST_BLOCK_WRITE:
        type = kBlock;
        if (r.count > kBlockMax) r.count = kBlockMax;
        w[0] = uint8_t(r.count);
        // A count of 0 goes out as 1, so the first data byte is always staged.
        memcpy(w + 1, r.data, r.count ? r.count : 1);
        break;
    case SMBHOST_BLOCK_READ:
        type = kBlock, read = true;
        if (r.count > kBlockMax) r.count = kBlockMax;
        break;
    default: return kInvalidRequest;
    }
    int32_t result = transaction(uint16_t(r.address), r.pec == 1, read, command, type, w);
    if (result != kSuccess) return result;
    switch (r.protocol) {
    case SMBHOST_RECEIVE_BYTE:
    case SMBHOST_READ_BYTE:
        r.count = 1;
        r.data[0] = w[0];
        break;
    case SMBHOST_READ_WORD:
    case SMBHOST_PROCESS_CALL:
        r.count = 2;
        r.data[0] = w[0];
        r.data[1] = w[1];
        break;
    case SMBHOST_BLOCK_READ:
        r.count = w[0];
        memcpy(r.data, w + 1, w[0]);
        break;
    default: break;
    }
    return kSuccess;
}

int32_t Engine::eeprom_word(uint8_t offset, uint8_t out[2]) {
    // A transaction still on the bus gets at most 100 status reads to end, then a settling pause.
    for (unsigned reads = 0; reads < kEepromIdleReads; ++reads)
        if (!(reg(HST_STS) & HOST_BUSY)) break;
    hw_.delay_us(kEepromSettleUs);
    set_and_wait(HST_STS, reg(HST_STS));
    set_and_wait(XMIT_SLVA, kEepromReadAddress);
    set_and_wait(HST_CMD, offset);
    int32_t r = run_command(CMD_WORD_DATA);
    if (r != kSuccess) return r;
    out[0] = data(HST_D0);
    out[1] = data(HST_D1);
    return kSuccess;
}

int32_t Engine::read_eeprom(uint8_t* cached, uint8_t cache[SMBHOST_EEPROM_SIZE], uint8_t out[SMBHOST_EEPROM_SIZE]) {
    if (*cached) {
        memcpy(out, cache, SMBHOST_EEPROM_SIZE);
        return kSuccess;
    }
    gpio17(true);
    uint8_t image[SMBHOST_EEPROM_SIZE];
    for (unsigned offset = 0; offset < SMBHOST_EEPROM_SIZE; offset += 2) {
        int32_t r = eeprom_word(uint8_t(offset), image + offset);
        if (r != kSuccess) r = eeprom_word(uint8_t(offset), image + offset);  // one retry per word
        if (r != kSuccess) return r;
    }
    memcpy(cache, image, SMBHOST_EEPROM_SIZE);
    *cached = 1;
    memcpy(out, image, SMBHOST_EEPROM_SIZE);
    return kSuccess;
}

}  // namespace smbhost
