/*
 * Models two SMBus devices as small state machines driven by start, write, read and stop. In both,
 * the first byte of a write phase selects a position and later bytes continue from it, but the
 * EEPROM stores each byte at once while the trigger bridge queues them until the stop. The bridge
 * words are decoded into the segments that drive each trigger line, and a line with more than one
 * driver is added to a history.
 */
#include "smbus_device.h"

#include "qorpxi/trigger_bridge.h"

namespace qor::machine {

// The device's byte registers: the low and high bytes of the two bridge words.
constexpr uint8_t kFirstRegister = trig::kBridgeRegister[0];
constexpr uint8_t kLastRegister = trig::kBridgeRegister[1] + 1;

// A short image is padded with 0xFF and a long one is cut, so the 8-bit pointer reaches every cell
// and none beyond.
EepromDevice::EepromDevice(uint8_t address, std::vector<uint8_t> image) : address_(address), mem_(std::move(image)) {
    mem_.resize(256, 0xFF);
}

bool EepromDevice::start(bool read) {
    // Only a write phase carries a new word address; a read continues where the pointer stands.
    pointer_pending_ = !read;
    return true;
}

bool EepromDevice::write(uint8_t byte) {
    if (pointer_pending_) {
        pointer_ = byte;
        pointer_pending_ = false;
        return true;
    }
    mem_[pointer_++] = byte;  // uint8_t wraps at 256 like the part's address counter
    return true;
}

uint8_t EepromDevice::read() { return mem_[pointer_++]; }

void EepromDevice::stop() { pointer_pending_ = false; }

TriggerBridgeDevice::TriggerBridgeDevice(uint8_t address, uint16_t reg_1c, uint16_t reg_1e)
    : address_(address),
      regs_{uint8_t(reg_1c & 0xFF), uint8_t(reg_1c >> 8), uint8_t(reg_1e & 0xFF), uint8_t(reg_1e >> 8)} {}

bool TriggerBridgeDevice::start(bool read) {
    pointer_pending_ = !read;
    // A read without a register selected in this transaction is refused, as is a read of a
    // register the device does not have.
    if (read) return pointer_valid_;
    return true;
}

bool TriggerBridgeDevice::write(uint8_t byte) {
    if (pointer_pending_) {
        pointer_pending_ = false;
        // A refused register byte also drops an earlier selection, so further data bytes or a
        // repeated start for reading are refused too.
        if (byte < kFirstRegister || byte > kLastRegister) {
            pointer_valid_ = false;
            return false;
        }
        pointer_ = byte;
        pointer_valid_ = true;
        return true;
    }
    if (!pointer_valid_ || pointer_ < kFirstRegister || pointer_ > kLastRegister) return false;
    // Writing 0x1C, 0x34, 0x12 queues 0x34 for 0x1C and 0x12 for 0x1D; after the stop, reg(0x1C)
    // returns 0x1234.
    pending_.emplace_back(pointer_, byte);
    ++pointer_;
    return true;
}

uint8_t TriggerBridgeDevice::read() {
    if (!pointer_valid_ || pointer_ < kFirstRegister || pointer_ > kLastRegister)
        return 0xFF;  // released bus reads high
    return regs_[pointer_++ - kFirstRegister];
}

// The selection ends here, so a read must follow its register byte by a repeated start, with no
// stop between.
void TriggerBridgeDevice::stop() {
    latch();
    pointer_pending_ = false;
    pointer_valid_ = false;
}

// With nothing queued it returns early, so a plain read adds no history. After an update, each
// conflict then in force is appended, even one recorded before.
void TriggerBridgeDevice::latch() {
    if (pending_.empty()) return;
    for (auto [r, v] : pending_) regs_[r - kFirstRegister] = v;
    pending_.clear();
    for (auto& c : conflicts()) history_.push_back(c);
}

uint16_t TriggerBridgeDevice::reg(uint8_t r) const {
    unsigned i = r - kFirstRegister;
    return uint16_t(regs_[i] | regs_[i + 1] << 8);
}

// Changes the word directly, without the queue, but records conflicts as a latched write does.
void TriggerBridgeDevice::set_reg(uint8_t r, uint16_t value) {
    unsigned i = r - kFirstRegister;
    regs_[i] = uint8_t(value);
    regs_[i + 1] = uint8_t(value >> 8);
    for (auto& c : conflicts()) history_.push_back(c);
}

std::vector<TriggerDriver> TriggerBridgeDevice::drivers() const {
    return trigger_drivers_of(reg(trig::kBridgeRegister[0]), reg(trig::kBridgeRegister[1]));
}

std::vector<TriggerConflict> TriggerBridgeDevice::conflicts() const {
    std::vector<TriggerConflict> out;
    for (auto& d : drivers())
        if (d.drivers.size() > 1)
            out.push_back({d.segment, d.line, d.drivers, reg(trig::kBridgeRegister[0]), reg(trig::kBridgeRegister[1])});
    return out;
}

std::vector<TriggerDriver> trigger_drivers_of(uint16_t reg_1c, uint16_t reg_1e) {
    std::vector<TriggerDriver> out;
    for (int seg = 1; seg <= 3; ++seg)
        for (int line = 0; line < 8; ++line) out.push_back({seg, line, {}});
    auto at = [&](int seg, int line) -> TriggerDriver& { return out[(seg - 1) * 8 + line]; };
    const uint16_t regs[trig::kBridgeCount] = {reg_1c, reg_1e};
    for (int bridge = 0; bridge < trig::kBridgeCount; ++bridge) {
        const int lower = trig::lower_segment(bridge).number(), upper = trig::upper_segment(bridge).number();
        for (int line = 0; line < 8; ++line) {
            const trig::BridgeLine l{regs[bridge], trig::Line(line)};
            if (l.drives_down()) at(lower, line).drivers.push_back(upper);
            if (l.drives_up()) at(upper, line).drivers.push_back(lower);
        }
    }
    return out;
}

}  // namespace qor::machine
