// The engine's hardware as the machine model on a virtual clock: ports go to the model, every
// busy wait advances the clock by exactly its length and is remembered, so timing is checked
// without waiting for it.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform_info.h"
#include "qormachine/machine.h"
#include "smbus_engine.h"

namespace smbtest {

class ModelHardware final : public smbhost::Hardware, public smbhost::PciConfig {
public:
    explicit ModelHardware(const std::string& machine = "kqv20") {
        auto path = qor::machine::machine_file(machine);
        if (path) model = qor::machine::Machine::load_file(*path);
        if (model) model->set_clock([this] { return now_ns; });
    }

    uint8_t in8(uint32_t port) override {
        ++port_accesses;
        return uint8_t(model->port_read(uint16_t(port), 1));
    }
    void out8(uint32_t port, uint8_t value) override {
        ++port_accesses;
        model->port_write(uint16_t(port), 1, value);
    }
    uint32_t in32(uint32_t port) override {
        ++port_accesses;
        return model->port_read(uint16_t(port), 4);
    }
    void out32(uint32_t port, uint32_t value) override {
        ++port_accesses;
        model->port_write(uint16_t(port), 4, value);
    }
    void delay_us(uint32_t microseconds) override {
        delays.push_back(microseconds);
        now_ns += uint64_t(microseconds) * 1000;
    }
    uint32_t read(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length) override {
        // As the HAL answers: 0 bytes for a missing bus, the invalid vendor for an empty slot.
        if (bus > 255 || !model->pci_bus_exists(uint8_t(bus))) return 0;
        qor::machine::PciAddress a{uint8_t(bus), uint8_t(slot & 0x1F), uint8_t((slot >> 5) & 7)};
        if (!model->pci_function_exists(a)) {
            if (offset != 0 || length < 2) return 0;
            static const uint8_t invalid[2] = {0xFF, 0xFF};
            std::memcpy(buffer, invalid, 2);
            return 2;
        }
        if (offset >= 256) return 0;
        uint32_t n = length > 256 - offset ? 256 - offset : length;
        return model->pci_config_read(a, offset, buffer, n) ? n : 0;
    }

    uint64_t waited_us() const {
        uint64_t sum = 0;
        for (auto d : delays) sum += d;
        return sum;
    }
    unsigned waits_of(uint32_t microseconds) const {
        unsigned n = 0;
        for (auto d : delays) n += d == microseconds;
        return n;
    }

    std::unique_ptr<qor::machine::Machine> model;
    uint64_t now_ns = 1'000'000;
    std::vector<uint32_t> delays;
    unsigned port_accesses = 0;
};

}  // namespace smbtest
