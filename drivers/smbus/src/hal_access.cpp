/*
 * Passes the engine's port accesses and waits, and the scans' configuration reads, straight to the
 * HAL; no state is kept between calls.
 */
#include "hal_access.h"

namespace smbhost {
namespace {
template <class T>
T* port_of(uint32_t port) {
    // The port number is widened to pointer size first, because the HAL takes ports as pointers.
    return reinterpret_cast<T*>(static_cast<ULONG_PTR>(port));
}
}  // namespace

uint8_t HalHardware::in8(uint32_t port) { return READ_PORT_UCHAR(port_of<UCHAR>(port)); }
void HalHardware::out8(uint32_t port, uint8_t value) { WRITE_PORT_UCHAR(port_of<UCHAR>(port), value); }
uint32_t HalHardware::in32(uint32_t port) { return READ_PORT_ULONG(port_of<ULONG>(port)); }
void HalHardware::out32(uint32_t port, uint32_t value) { WRITE_PORT_ULONG(port_of<ULONG>(port), value); }

void HalHardware::delay_us(uint32_t microseconds) {
    LARGE_INTEGER frequency;
    const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
    const uint64_t ticks = delay_ticks(microseconds, uint64_t(frequency.QuadPart));
    // Comparing the difference from the start makes the wait independent of the counter's absolute
    // value.
    while (uint64_t(KeQueryPerformanceCounter(nullptr).QuadPart - start) < ticks) {
    }
}

uint32_t HalPciConfig::read(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length) {
    return HalGetBusDataByOffset(PCIConfiguration, bus, slot, buffer, offset, length);
}

}  // namespace smbhost
