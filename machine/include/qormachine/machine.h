// The simulated PXI host: PCI configuration space, the I/O port space with the chipset's SMBus host
// controller and GPIO block, the devices on the chassis SMBus, and the SMBIOS tables.
//
// Drivers reach it through the HAL of the kernel host (port reads and writes, PCI configuration
// reads, the SMBIOS WMI block); tests and qor-machine also use the back doors below (fault
// injection, device state). Every public call is safe from any thread: one lock per machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorkrnl/hardware.h"
#include "qorpxi/qorpxi_ioctl.h"
#include "qorpxi/trigger_bridge.h"

namespace qor::machine {

class Instrument;
using HostPort = qor::kernel::HostPort;
struct InstrumentConfig;
struct TimeBase;

// Monotonic time in nanoseconds. Device busy times are measured with it.
using Clock = std::function<uint64_t()>;

using PciAddress = qor::kernel::PciAddress;
std::string to_string(const PciAddress& a);  // "bb:dd.f", lower-case hex as lspci prints it

// A PCI function as the machine file describes it (read-only view).
struct PciFunctionInfo {
    PciAddress address;
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint32_t class_code = 0;  // base class << 16 | subclass << 8 | programming interface
    uint8_t header_type = 0;  // 0 or 1 (bit 7, multi-function, is derived)
    std::string description;  // free text for people and device managers; may be empty
    // Bridges (header type 1): bus numbers.
    uint8_t primary = 0, secondary = 0, subordinate = 0;
};

// ---- Instruments ----

// The maker's PCI vendor ID (the instrument driver's interface header names it); each instrument
// model has a device ID of its own.
constexpr uint16_t kQorVendorId = QORPXI_VENDOR_ID;
// BAR0 register 8 and 12 read this when the instrument has no mailbox.
constexpr uint32_t kNoMailbox = 0xFFFFFFFF;

// One entry of the partial resource list the PCI bus driver hands an instrument at start, in the
// order the machine file gives ("resources"). `device_private` stands for the bus driver's own
// descriptors that Windows interleaves with the hardware ones; drivers skip them.
enum class InstrumentResource { bar0, bar2, bar4, interrupt, device_private };
const char* to_string(InstrumentResource r);  // "bar0", "bar2", "bar4", "interrupt", "private"

// An instrument of the machine file: a PCI Express function (header type 0) whose configuration
// space the loader builds from these fields. Machine file entry (list "instruments"), with the
// JSON field of each member:
//   "at"        "bb:dd.f", on a bus that the PCI tree has (normally a chassis segment bus)
//   "model"     text, e.g. "QPX-4120"          "device"  device ID ("0x4120")
//   "vendor"    optional, default kQorVendorId  "rev"     optional revision byte
//   "slot"      PXI slot (0..31), what BAR0 register 0 reports in bits 0 to 4
//   "bar0"      {"base", "size"}: the control block (size 16 or more, a power of two)
//   "bar2"      {"base", "size"}: the region that holds the mailbox
//   "mailbox"   {"offset", "length"} within BAR2 (length 16 or more), or null: no mailbox,
//               registers 8 and 12 read kNoMailbox; either value may also be given as 0xffffffff
//   "bar4"      optional {"base", "size"}: the registers window (its length is the size)
//   "irq"       interrupt line (INTA), 0..254    "latched"  optional, default false (level)
//   "resources" optional list of "bar0", "bar2", "bar4", "interrupt", "private": the resource
//               descriptor order; default bar0, private, bar2, private, [bar4, private,] interrupt
// Other keys of the entry belong to the instrument's device model, which reads them from `json`.
struct InstrumentInfo {
    struct Bar {
        uint64_t base = 0;
        uint64_t size = 0;
    };
    PciAddress address;
    uint16_t vendor = kQorVendorId;
    uint16_t device = 0;
    std::string model;
    uint8_t slot = 0;
    Bar bar0, bar2;
    std::optional<Bar> bar4;
    uint32_t mailbox_offset = kNoMailbox;
    uint32_t mailbox_length = kNoMailbox;
    uint8_t irq = 0;
    bool latched = false;
    std::vector<InstrumentResource> resources;
    std::string json;  // the entry as the file gives it
};

// ---- The chassis SMBus ----

// Addresses on the bus are 7-bit; the host controller's transmit register holds (address << 1 | read).
constexpr uint8_t kEepromAddress = 0x52;  // 8-bit 0xA4
constexpr uint8_t kTriggerBridgeAddress = trig::kBridgeAddress >> 1;

// What the host controller put on the bus for one transaction, as the devices saw it.
struct SmbusRecord {
    enum class Result { ok, no_ack, collision, failed, killed, crc_error };
    uint8_t address = 0;       // 7-bit
    uint8_t command_kind = 0;  // SMB_CMD field of host control (0 quick .. 7 block process)
    bool read = false;         // the read bit of the transmit address
    bool pec = false;          // a PEC byte was on the bus
    // Bytes after the address: what the host sent (command first) and what the device sent; a PEC
    // byte, when one was on the bus, comes last in the list of its sender.
    std::vector<uint8_t> written;
    std::vector<uint8_t> returned;
    Result result = Result::ok;
};
const char* to_string(SmbusRecord::Result r);

// Faults the back door can arm. Each applies to the transactions addressed to `address` (7-bit),
// or to every transaction when address is nullopt, and lasts for `count` transactions (0: until
// cleared). A transaction takes the first armed fault that matches it.
struct SmbusFault {
    enum class Kind {
        no_ack,       // the device does not acknowledge: DEV_ERR
        collision,    // lost arbitration: BUS_ERR
        failed,       // the host gives up: FAILED
        stuck_busy,   // HOST_BUSY never clears until software kills the transaction
        block_count,  // a block read answers `block_count` as its byte count (0 or above 32 to test)
        bad_pec,      // the device sends a wrong PEC byte: CRCE and DEV_ERR when PEC is checked
    };
    Kind kind = Kind::no_ack;
    std::optional<uint8_t> address;
    unsigned count = 0;
    uint8_t block_count = 0;
};
const char* to_string(SmbusFault::Kind k);
std::optional<SmbusFault::Kind> smbus_fault_kind(const std::string& name);  // "no_ack", ...

// The trigger bridges of a chassis: bridge 0 joins segments 1 and 2 (register 0x1C), bridge 1
// joins segments 2 and 3 (register 0x1E). Byte 0 of a register holds the direction bits, byte 1
// the enable bits (0 = the bridge passes that line), bit n for trigger line n.
struct TriggerDriver {
    int segment = 0;           // 1..3
    int line = 0;              // 0..7
    std::vector<int> drivers;  // segments that drive it through a bridge (two or more: a conflict)
};
// Which segments drive each line (3 segments x 8 lines), from the two register words.
std::vector<TriggerDriver> trigger_drivers_of(uint16_t reg_1c, uint16_t reg_1e);

struct TriggerConflict {
    int segment = 0;
    int line = 0;
    std::vector<int> drivers;
    uint16_t reg_1c = 0, reg_1e = 0;  // the register words that produced it
};

// ---- Machine ----

// The machine is the kernel host's hardware (qorkrnl/hardware.h).
class Machine final : public qor::kernel::Hardware {
public:
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads a machine file. On failure returns null and, when error is given, says why.
    static std::unique_ptr<Machine> load_file(const std::string& path, std::string* error = nullptr);
    static std::unique_ptr<Machine> load_json(const std::string& text, std::string* error = nullptr);

    // The machine's name ("kqv20", ...) and its file text as loaded.
    std::string name() const;
    std::string source_text() const;

    // Time source for device busy times; default std::chrono::steady_clock.
    void set_clock(Clock clock);
    // Time one byte takes on the SMBus (default 90 us, about 100 kHz with the acknowledge bit).
    void set_smbus_byte_time_ns(uint64_t ns);

    // ---- Port I/O (width 1, 2 or 4; other widths read all ones and write nothing) ----
    uint32_t port_read(uint16_t port, unsigned width) override;
    void port_write(uint16_t port, unsigned width, uint32_t value) override;

    // ---- PCI configuration space (256 bytes per function) ----
    bool pci_bus_exists(uint8_t bus) const override;
    bool pci_function_exists(const PciAddress& a) const override;
    // Copies len bytes from offset (offset + len <= 256). Absent function: fills 0xFF, returns false.
    bool pci_config_read(const PciAddress& a, unsigned offset, void* buf, size_t len) const override;
    // Writes honour the writable bits of each register (command, BAR sizing, bridge bus numbers,
    // interrupt line). Returns false for an absent function or a range past 256.
    bool pci_config_write(const PciAddress& a, unsigned offset, const void* buf, size_t len) override;
    std::vector<PciFunctionInfo> pci_functions() const;  // in bus, device, function order
    // Takes a function out of the machine as if its card were pulled (an instrument with it; a
    // bridge with every bus below it). False when there is no such function.
    bool remove_pci_function(const PciAddress& a) override;
    // Puts a pulled function (not a bridge) back as it was; an instrument comes back as a fresh
    // card. False when it was not pulled, its bus is gone or the address is taken.
    bool reinsert_pci_function(const PciAddress& a);

    // ---- SMBIOS ----
    // The structure table (types 1, 2, 127, with their string sets).
    std::vector<uint8_t> smbios_table() const override;
    // The MSSmBios_RawSMBiosTables data: calling method, major, minor, DMI revision, 32-bit length,
    // then the table.
    std::vector<uint8_t> smbios_wmi_data() const override;
    uint8_t smbios_major() const;
    uint8_t smbios_minor() const;

    // ---- GPIO ----
    // Level of a GPIO line as the chipset drives it (0 or 1); nullopt for a line not configured as
    // an output by software (use-select and I/O-select) or a machine without a GPIO block.
    std::optional<int> gpio_output(unsigned line) const;

    // ---- Chassis SMBus back door ----
    void inject_smbus_fault(const SmbusFault& fault);
    void clear_smbus_faults();
    std::vector<SmbusFault> smbus_faults() const;
    std::vector<SmbusRecord> smbus_log() const;  // most recent last, at most 4096 kept
    void clear_smbus_log();
    bool smbus_busy() const;  // a transaction is in progress on the host controller
    // The host status register as a driver would read it next (no read side effects); nullopt
    // without an SMBus host.
    std::optional<uint8_t> smbus_host_status() const;
    // Transactions the host controller started on the bus since the machine was loaded.
    uint64_t smbus_transactions() const;
    std::optional<uint16_t> smbus_io_base() const;
    std::optional<uint16_t> gpio_io_base() const;

    // Chassis EEPROM (256 bytes); false/nullopt when the machine has none.
    bool has_eeprom() const;
    std::vector<uint8_t> eeprom_contents() const;
    bool set_eeprom_contents(const std::vector<uint8_t>& bytes);  // exactly 256 bytes

    // Trigger-bridge device.
    bool has_trigger_bridge() const;
    std::optional<uint16_t> bridge_register(uint8_t reg) const;  // 0x1C or 0x1E
    bool set_bridge_register(uint8_t reg, uint16_t value);       // back door, no bus traffic
    std::vector<TriggerDriver> trigger_drivers() const;          // 3 segments x 8 lines
    std::vector<TriggerConflict> trigger_conflicts() const;      // lines with two drivers now
    // Every register state the device ever latched that had a line with two drivers.
    std::vector<TriggerConflict> trigger_conflict_history() const;
    void clear_trigger_conflict_history();

    // ---- Description for tools and the resource manager stand-in ----
    struct ChassisInfo {
        int number = 0;  // chassis number in the system description, from 1
        std::string vendor, model, serial;
        std::string slot1_vendor, slot1_model, slot1_instance, slot1_address;
        std::vector<int> trigger_buses;
        struct Bridge {
            int number = 0, source = 0, destination = 0, mapping = 0;
        };
        std::vector<Bridge> trigger_bridges;
        std::vector<int> pci_root_buses;  // bus numbers of the chassis' PCI segments
        // The first slot of each trigger bus, in the order of trigger_buses (machine file: chassis
        // "first_slots", e.g. [1, 7, 13]); written into the system description as each slot's
        // TriggerBus. Empty when the file does not say (a one-segment chassis has all its slots on
        // its bus).
        std::vector<int> first_slots;
    };
    std::vector<ChassisInfo> chassis() const;

    // The instruments of the machine file, in the file's order (see InstrumentInfo).
    std::vector<InstrumentInfo> instruments() const;

    // ---- Instrument models (qormachine/instrument.h) ----
    // The host the devices do DMA to and raise interrupts at; not owned, null detaches.
    void set_host(HostPort* host);
    // Kernel time for the firmware; set before the instruments run (default: real time).
    void set_time_base(const TimeBase& time);
    std::vector<Instrument*> instrument_models() const;
    // The instrument on a PCI bus, unless its card was pulled; null when none.
    Instrument* instrument_on_bus(uint8_t bus) const;
    // Places an instrument on the machine (tests; the machine file's come from its description).
    Instrument* add_instrument(const InstrumentConfig& config);
    // The device that decodes a physical memory address: its BAR, the offset into the BAR and the
    // bytes left in the BAR from there.
    struct MmioTarget {
        Instrument* device = nullptr;
        unsigned bar = 0;
        uint64_t offset = 0;
        uint64_t remaining = 0;
    };
    std::optional<MmioTarget> mmio_target(uint64_t physical) const;
    // Some device holds this interrupt line raised.
    bool interrupt_asserted(uint32_t line) const override;

    // ---- The kernel host's view (kernel_hardware.cpp) ----
    // The host and kernel time for the instruments (set_host and set_time_base together).
    void attach_host(HostPort* host, const qor::kernel::KernelClock& clock) override;
    // pnp_identities (qormachine/pnp_ids.h), and an instrument's resources in its file's order.
    std::vector<qor::kernel::PnpIdentity> pnp_functions() const override;
    std::vector<qor::kernel::FunctionResource> function_resources(const PciAddress& a) const override;
    // mmio_target with the instrument as the kernel host maps it.
    std::optional<qor::kernel::MemoryTarget> memory_target(uint64_t physical) const override;

    // ---- Exports ----
    // Configuration space in the text form of `lspci -xxx`, which `lspci -F FILE` reads back.
    std::string export_pci_dump() const;
    // Entry point at offset 0 and the table at 0x20, the binary form `dmidecode --from-dump` reads.
    std::vector<uint8_t> export_smbios_dump() const;

    struct Impl;  // the model's inside (machine/src); not for callers

private:
    explicit Machine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Writes pxisys.ini and pxiesys.ini for the machine's chassis into dir. False with error on
// failure.
bool write_system_description(const Machine& m, const std::string& dir, std::string* error = nullptr);
// The text of one of them (both carry the same sections).
std::string system_description_text(const Machine& m);

// Names of the shipped machines, and the path of one (by name or as a file path that exists).
// Looks in $QORPXI_MACHINES, next to the executable (../share/qorpxi/machines) and in the source
// tree. The default machine is "kqv20".
std::vector<std::string> machine_names();
std::optional<std::string> machine_file(const std::string& name_or_path);
constexpr const char* kDefaultMachine = "kqv20";

// EEPROM image helpers: the 16-bit checksum at 0x79 (low) and 0x7A (high) over the other 254 bytes.
uint16_t eeprom_checksum(const std::vector<uint8_t>& image);
bool eeprom_checksum_valid(const std::vector<uint8_t>& image);

}  // namespace qor::machine
