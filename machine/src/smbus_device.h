// Devices on the chassis SMBus, seen from the wire: a start with the address byte, bytes written,
// bytes read, a stop. The host controller composes the SMBus protocols from these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qormachine/machine.h"

namespace qor::machine {

class SmbusDevice {
public:
    virtual ~SmbusDevice() = default;
    virtual uint8_t address() const = 0;  // 7-bit
    // A start (or repeated start) addressed to this device; false: no acknowledge.
    virtual bool start(bool read) = 0;
    // A byte from the host; false: the device does not acknowledge it.
    virtual bool write(uint8_t byte) = 0;
    virtual uint8_t read() = 0;
    virtual void stop() = 0;
};

// A 256-byte serial EEPROM: the first byte of a write phase sets the word address, later bytes
// are stored there; a read phase streams from the word address, which wraps at 256.
class EepromDevice final : public SmbusDevice {
public:
    EepromDevice(uint8_t address, std::vector<uint8_t> image);
    uint8_t address() const override { return address_; }
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override;

    std::vector<uint8_t> contents() const { return mem_; }
    void set_contents(const std::vector<uint8_t>& image) { mem_ = image; }

private:
    uint8_t address_;
    std::vector<uint8_t> mem_;
    uint8_t pointer_ = 0;
    bool pointer_pending_ = false;
};

// The trigger-bridge register device: byte registers 0x1C..0x1F, read and written as the words
// 0x1C (bridge 0) and 0x1E (bridge 1). A write is latched at the stop, as one word, so that a
// register never holds half of an update. Any other register is not acknowledged.
class TriggerBridgeDevice final : public SmbusDevice {
public:
    TriggerBridgeDevice(uint8_t address, uint16_t reg_1c, uint16_t reg_1e);
    uint8_t address() const override { return address_; }
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override;

    uint16_t reg(uint8_t r) const;  // 0x1C or 0x1E
    void set_reg(uint8_t r, uint16_t value);
    std::vector<TriggerDriver> drivers() const;
    std::vector<TriggerConflict> conflicts() const;
    const std::vector<TriggerConflict>& history() const { return history_; }
    void clear_history() { history_.clear(); }

private:
    void latch();
    uint8_t address_;
    uint8_t regs_[4];  // 0x1C, 0x1D, 0x1E, 0x1F
    bool pointer_pending_ = false;
    bool pointer_valid_ = false;
    uint8_t pointer_ = 0;
    std::vector<std::pair<uint8_t, uint8_t>> pending_;  // register, value, until the stop
    std::vector<TriggerConflict> history_;
};

}  // namespace qor::machine
