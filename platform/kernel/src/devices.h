// The kernel host's side of the machine's devices: device memory, interrupts and DMA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::machine {
class HostPort;
}

namespace qor::kernel {

// When [va, va + len) lies in mapped device memory that a process can map too (a register window),
// its shared-memory descriptor (owned by the device) and the offset of va in it (mmio.cpp).
bool shared_memory_of(const void* va, size_t len, int* fd, uint64_t* fd_offset);

// A device raised the line of vector: the interrupt thread runs the connected ISRs (interrupt.cpp).
void raise_interrupt(uint32_t vector);

// Bus-master access to a common buffer by bus address; false when no buffer holds the whole range
// (dma.cpp).
bool dma_copy(uint64_t bus_address, void* data, size_t len, bool to_device);

// What the machine's devices see of this host (host_port.cpp).
qor::machine::HostPort& host_port();

}  // namespace qor::kernel
