// The HAL over the attached hardware: port I/O, PCI configuration space, bus address translation
// and the performance counter.
#include <ntddk.h>

#include <atomic>
#include <cstring>

#include "devices.h"
#include "qorbase/clock.h"
#include "qorkrnl/hardware.h"

namespace qor::kernel {
namespace {
std::atomic<Hardware*> g_hardware{nullptr};

// A port is the low 16 bits of the pointer drivers pass; anything above is no port at all.
bool port_of(const void* p, uint16_t* port) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if (v > 0xFFFF) return false;
    *port = uint16_t(v);
    return true;
}

uint32_t port_in(const void* p, unsigned width) {
    uint16_t port;
    auto* m = g_hardware.load();
    if (!m || !port_of(p, &port)) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    return m->port_read(port, width);
}

void port_out(const void* p, unsigned width, uint32_t value) {
    uint16_t port;
    auto* m = g_hardware.load();
    if (m && port_of(p, &port)) m->port_write(port, width, value);
}

// Resolves a PCI bus-data request to a function address; false when the HAL answers 0 bytes.
bool pci_target(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG length, Hardware** m, PciAddress* a) {
    *m = g_hardware.load();
    if (type != PCIConfiguration || !*m || bus > 0xFF || !buffer || length == 0) return false;
    if (!(*m)->pci_bus_exists(uint8_t(bus))) return false;
    PCI_SLOT_NUMBER s;
    s.u.AsULONG = slot;
    a->bus = uint8_t(bus);
    a->device = uint8_t(s.u.bits.DeviceNumber);
    a->function = uint8_t(s.u.bits.FunctionNumber);
    return true;
}
}  // namespace

void set_hardware(Hardware* hw) {
    // The devices reach this host's memory and interrupt controller, and their firmware runs on
    // the kernel clock.
    if (hw) {
        KernelClock clock;
        clock.now_ns = [] { return qor::base::clock::now_ns(); };
        clock.real_deadline = [](uint64_t ns) { return qor::base::clock::real_deadline(ns); };
        hw->attach_host(&host_port(), clock);
    }
    auto* old = g_hardware.exchange(hw);
    if (old && old != hw) old->attach_host(nullptr, {});
}
Hardware* hardware() { return g_hardware.load(); }

}  // namespace qor::kernel

using qor::kernel::port_in;
using qor::kernel::port_out;

UCHAR NTAPI READ_PORT_UCHAR(PUCHAR port) { return UCHAR(port_in(port, 1)); }
USHORT NTAPI READ_PORT_USHORT(PUSHORT port) { return USHORT(port_in(port, 2)); }
ULONG NTAPI READ_PORT_ULONG(PULONG port) { return ULONG(port_in(port, 4)); }
VOID NTAPI WRITE_PORT_UCHAR(PUCHAR port, UCHAR value) { port_out(port, 1, value); }
VOID NTAPI WRITE_PORT_USHORT(PUSHORT port, USHORT value) { port_out(port, 2, value); }
VOID NTAPI WRITE_PORT_ULONG(PULONG port, ULONG value) { port_out(port, 4, value); }

ULONG NTAPI HalGetBusDataByOffset(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
    qor::kernel::Hardware* m;
    qor::kernel::PciAddress a;
    if (!qor::kernel::pci_target(type, bus, slot, buffer, length, &m, &a)) return 0;
    if (!m->pci_function_exists(a)) {
        // An empty slot answers with the invalid vendor id, as the bus reads it.
        if (offset == 0 && length >= 2) {
            USHORT invalid = PCI_INVALID_VENDORID;
            std::memcpy(buffer, &invalid, 2);
            return 2;
        }
        return 0;
    }
    if (offset >= 256) return 0;
    ULONG n = length > 256 - offset ? 256 - offset : length;
    return m->pci_config_read(a, offset, buffer, n) ? n : 0;
}

ULONG NTAPI HalGetBusData(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG length) {
    return HalGetBusDataByOffset(type, bus, slot, buffer, 0, length);
}

ULONG NTAPI HalSetBusDataByOffset(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
    qor::kernel::Hardware* m;
    qor::kernel::PciAddress a;
    if (!qor::kernel::pci_target(type, bus, slot, buffer, length, &m, &a)) return 0;
    if (!m->pci_function_exists(a) || offset >= 256) return 0;
    ULONG n = length > 256 - offset ? 256 - offset : length;
    return m->pci_config_write(a, offset, buffer, n) ? n : 0;
}

// x86: bus addresses are processor addresses; I/O space stays I/O space and ends at 0xFFFF.
BOOLEAN NTAPI HalTranslateBusAddress(INTERFACE_TYPE type, ULONG bus, PHYSICAL_ADDRESS bus_address, PULONG address_space,
                                     PPHYSICAL_ADDRESS translated) {
    if (!address_space || !translated || *address_space > 1) return FALSE;
    if (type != Internal && type != Isa && type != Eisa && type != PCIBus) return FALSE;
    if (type == PCIBus) {
        auto* m = qor::kernel::g_hardware.load();
        if (!m || bus > 0xFF || !m->pci_bus_exists(uint8_t(bus))) return FALSE;
    }
    if (bus_address.QuadPart < 0) return FALSE;
    if (*address_space == 1 && bus_address.QuadPart > 0xFFFF) return FALSE;
    *translated = bus_address;
    return TRUE;
}

namespace {
// The counter of current Windows: 10 MHz, on the kernel clock.
constexpr LONGLONG kPerformanceFrequency = 10'000'000;
}  // namespace

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency) frequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER now;
    now.QuadPart = LONGLONG(qor::base::clock::now_ns() / (1'000'000'000 / kPerformanceFrequency));
    return now;
}

LARGE_INTEGER NTAPI KeQueryPerformanceFrequency(void) {
    LARGE_INTEGER f;
    f.QuadPart = kPerformanceFrequency;
    return f;
}
