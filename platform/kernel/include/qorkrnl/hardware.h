// The hardware under the kernel host: what the HAL, the PCI bus driver, the interrupt controller
// and mapped device memory reach, as an interface that the hardware (the simulated machine)
// implements, and what the host gives the hardware's devices back. qorsys attaches the machine of
// its root at boot; tests attach one of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qorkrnl/host.h"

namespace qor::kernel {

struct PciAddress {
    uint8_t bus = 0;
    uint8_t device = 0;    // 0..31
    uint8_t function = 0;  // 0..7
    bool operator==(const PciAddress&) const = default;
};

// What the host gives the devices: memory by bus address and the interrupt controller. The kernel
// host implements it; calls come from device threads and must not block for long.
class HostPort {
public:
    virtual ~HostPort() = default;
    // Bus-master reads and writes of host memory; false when no host memory answers there.
    virtual bool dma_read(uint64_t bus_address, void* out, size_t len) = 0;
    virtual bool dma_write(uint64_t bus_address, const void* data, size_t len) = 0;
    // A bus-master read whose bytes `use` sees where they lie, when host memory allows (else a
    // copy of them); false when no host memory answers there. `use` must not call back into the
    // host.
    virtual bool dma_read_in_place(uint64_t bus_address, size_t len,
                                   const std::function<void(const void*, size_t)>& use) {
        std::vector<uint8_t> copy(len);
        if (!dma_read(bus_address, copy.data(), len)) return false;
        use(copy.data(), len);
        return true;
    }
    // The device raised its interrupt line (a level line stays raised until acknowledged).
    virtual void interrupt(uint32_t line) = 0;
};

// Kernel time, which device firmware runs on: now, and the steady_clock instant when kernel time
// reaches t.
struct KernelClock {
    std::function<uint64_t()> now_ns;
    std::function<std::chrono::steady_clock::time_point(uint64_t)> real_deadline;
};

// A device's memory-mapped BARs, 32-bit accesses by BAR and byte offset.
class DeviceMemory {
public:
    virtual ~DeviceMemory() = default;
    virtual uint32_t read32(unsigned bar, uint64_t offset) = 0;
    virtual void write32(unsigned bar, uint64_t offset, uint32_t value) = 0;
    // A BAR that is plain memory, which the host may map and use with loads and stores; null and 0
    // for a BAR of registers with side effects or one the device lacks.
    virtual uint8_t* memory(unsigned bar, size_t* size) = 0;
    // The register window as shared memory (a memfd) that a process can map; -1 when none.
    virtual int window_fd() const = 0;
};

// The device that decodes a physical memory address: its BAR, the offset into the BAR and the
// bytes left in the BAR from there.
struct MemoryTarget {
    DeviceMemory* device = nullptr;
    unsigned bar = 0;
    uint64_t offset = 0;
    uint64_t remaining = 0;
};

// One entry of the partial resource list a PCI function gets at its start, in the hardware's
// order; a device-private entry stands for the bus driver's own descriptors.
struct FunctionResource {
    enum class Kind { memory, interrupt, device_private };
    Kind kind = Kind::memory;
    uint64_t base = 0, size = 0;  // memory
    uint32_t irq = 0;             // interrupt line
    bool latched = false;         // edge-triggered instead of level-sensitive
};

// The root of the device tree above the root complex, and setup class System, where machine.inf
// puts bridges and chipset functions.
constexpr const char* kPnpRootId = "HTREE\\ROOT\\0";
constexpr const char* kPnpSystemClassGuid = "{4d36e97d-e325-11ce-bfc1-08002be10318}";

// How Windows names and classes one PCI function of the hardware.
struct PnpIdentity {
    PciAddress pci;
    int depth = 0;            // bridges above it
    std::string instance_id;  // "PCI\VEN_1B5A&DEV_4120&SUBSYS_41201B5A&REV_01\5&0A1B2C3D&0&68"
    std::string parent_id;    // the bridge above, or the root complex
    std::string enumerator;   // "PCI"
    std::vector<std::string> hardware_ids, compatible_ids;
    std::string description;  // machine.inf's for System devices, else the bus driver's generic one
    std::string class_name, class_guid, manufacturer;  // empty unless machine.inf installs it
    std::string location;                              // "PCI bus 8, device 13, function 0"
    uint32_t bus_number = 0;
    uint32_t address = 0;  // device << 16 | function
    uint32_t ui_number = 0;
};

// Every call is safe from any thread.
class Hardware {
public:
    virtual ~Hardware() = default;

    // The host the devices do DMA to and raise interrupts at (null detaches), and kernel time.
    virtual void attach_host(HostPort* host, const KernelClock& clock) = 0;

    // Port I/O (width 1, 2 or 4; other widths read all ones and write nothing).
    virtual uint32_t port_read(uint16_t port, unsigned width) = 0;
    virtual void port_write(uint16_t port, unsigned width, uint32_t value) = 0;

    // PCI configuration space, 256 bytes per function. A read of an absent function fills 0xFF and
    // returns false; a write returns false for an absent function or a range past 256.
    virtual bool pci_bus_exists(uint8_t bus) const = 0;
    virtual bool pci_function_exists(const PciAddress& a) const = 0;
    virtual bool pci_config_read(const PciAddress& a, unsigned offset, void* buf, size_t len) const = 0;
    virtual bool pci_config_write(const PciAddress& a, unsigned offset, const void* buf, size_t len) = 0;
    // Every function, in bus, device, function order, and the resources one gets at its start
    // (empty for a function without any).
    virtual std::vector<PnpIdentity> pnp_functions() const = 0;
    virtual std::vector<FunctionResource> function_resources(const PciAddress& a) const = 0;
    // The function is pulled (with every bus below a bridge); false when there is no such function.
    virtual bool remove_pci_function(const PciAddress& a) = 0;

    // Memory-mapped device memory, and the interrupt lines the devices hold raised.
    virtual std::optional<MemoryTarget> memory_target(uint64_t physical) const = 0;
    virtual bool interrupt_asserted(uint32_t line) const = 0;

    // SMBIOS: the structure table, and the MSSmBios_RawSMBiosTables data (calling method, major,
    // minor, DMI revision, 32-bit length, then the table).
    virtual std::vector<uint8_t> smbios_table() const = 0;
    virtual std::vector<uint8_t> smbios_wmi_data() const = 0;
};

// Not owned; it must outlive every driver call that may reach it. Null detaches: ports then read
// all ones, PCI buses do not exist and the SMBIOS block is not found.
QORKRNL_API void set_hardware(Hardware* hardware);
QORKRNL_API Hardware* hardware();

}  // namespace qor::kernel
