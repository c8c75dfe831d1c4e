// The machine's inside: shared by the loader, the port space and the exports.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <mutex>

#include "qormachine/instrument.h"
#include "qormachine/machine.h"
#include "smbus_device.h"
#include "smbus_host.h"

namespace qor::machine {

struct PciFunction {
    PciFunctionInfo info;
    std::array<uint8_t, 256> cfg{};
    std::array<uint8_t, 256> writable{};  // bit mask of writable bits per byte
    int chassis = 0;                      // chassis whose PCI root this bridge is (0: none)
};

struct SmbiosStrings {
    std::string manufacturer, product, version, serial, sku, family, asset_tag, location;
    std::array<uint8_t, 16> uuid{};
};

struct GpioBlock {
    uint16_t base = 0;
    std::array<uint32_t, 16> regs{};  // 64 bytes of 32-bit registers
    uint32_t inputs = 0;              // levels the board drives on input lines
};

struct Machine::Impl {
    mutable std::recursive_mutex mu;
    std::string name, text;
    Clock clock;

    std::map<uint32_t, PciFunction> pci;  // key bus << 8 | device << 3 | function
    // Pulled functions that are not bridges, with their instrument entry, until put back.
    std::map<uint32_t, std::pair<PciFunction, std::optional<InstrumentInfo>>> pulled;
    std::vector<bool> bus_present = std::vector<bool>(256, false);

    // Configuration mechanisms #1 and #2.
    uint32_t config_address = 0;  // 0xCF8 (dword)
    uint8_t cse = 0;              // 0xCF8 (byte): mechanism #2 enable and function
    uint8_t forward = 0;          // 0xCFA: mechanism #2 bus
    uint8_t cfb = 0;              // 0xCFB: mechanism select latch

    std::vector<std::unique_ptr<SmbusDevice>> smbus_devices;
    std::unique_ptr<SmbusHost> smbus;
    uint16_t smbus_base = 0;
    bool has_smbus = false;
    EepromDevice* eeprom = nullptr;
    TriggerBridgeDevice* bridge = nullptr;

    bool has_gpio = false;
    GpioBlock gpio;

    bool has_type1 = true, has_type2 = true;
    uint8_t smbios_major = 2, smbios_minor = 7;
    SmbiosStrings system, board;

    std::vector<ChassisInfo> chassis;
    std::vector<InstrumentInfo> instruments;

    // Instrument models; they keep pointers to host and time, so both outlive them.
    std::atomic<HostPort*> host{nullptr};
    TimeBase time = TimeBase::steady();
    std::vector<std::unique_ptr<Instrument>> models;  // fixed once loaded (tests may add)

    static uint32_t key(const PciAddress& a) { return uint32_t(a.bus) << 8 | uint32_t(a.device) << 3 | a.function; }
    PciFunction* fn(const PciAddress& a) {
        auto it = pci.find(key(a));
        return it == pci.end() ? nullptr : &it->second;
    }
    const PciFunction* fn(const PciAddress& a) const {
        auto it = pci.find(key(a));
        return it == pci.end() ? nullptr : &it->second;
    }
    uint8_t config_byte_read(const PciAddress& a, unsigned off) const;
    void config_byte_write(const PciAddress& a, unsigned off, uint8_t v);
    uint8_t port_byte_read(uint16_t port);
    void port_byte_write(uint16_t port, uint8_t v);
};

// Loader: fills impl from the machine file's JSON; false with a message on a bad file.
bool load_machine(Machine::Impl& impl, const std::string& text, std::string* error);

// SMBIOS structure table from the strings.
std::vector<uint8_t> build_smbios_table(const Machine::Impl& impl);

}  // namespace qor::machine
