// The kernel host's side of the machine's devices: device memory, interrupts and DMA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qor::kernel {
class HostPort;
}

namespace qor::kernel {

// When [va, va + len) lies in mapped device memory that a process can map too (a register window),
// its shared-memory descriptor (owned by the device) and the offset of va in it (mmio.cpp).
bool shared_memory_of(const void* va, size_t len, int* fd, uint64_t* fd_offset);

// A device raised an interrupt line: the ISRs connected to its vector run in the calling thread, as
// on the processor the interrupt came to, and their DPCs right after; a caller at DISPATCH_LEVEL or
// above hands the interrupt to the interrupt thread (interrupt.cpp).
void raise_interrupt(uint32_t line);

// While one lives, the DPCs queued in its thread run in that thread: at run() and when it ends, as
// a processor runs the DPCs its interrupt or clock queued once it drops below DISPATCH_LEVEL
// (dpc.cpp). Elsewhere DPCs run on the DPC thread.
class ProcessorDpcs {
public:
    ProcessorDpcs();
    ~ProcessorDpcs();
    ProcessorDpcs(const ProcessorDpcs&) = delete;
    ProcessorDpcs& operator=(const ProcessorDpcs&) = delete;
    void run();

private:
    void* outer_;
};

// Bus-master access to a common buffer by bus address; false when no buffer holds the whole range
// (dma.cpp).
bool dma_copy(uint64_t bus_address, void* data, size_t len, bool to_device);
// Hands a device's read of a common buffer to `use` in place, the buffer kept allocated meanwhile.
bool dma_visit(uint64_t bus_address, size_t len, const std::function<void(const void*, size_t)>& use);

// A driver module unloads: what it left running is taken back (each returns how many it found).
// True when addr lies in the module (a dlopen handle) (module_of.cpp).
bool in_module(const void* addr, void* module);
size_t cancel_timers_of(void* module);  // set timers whose DPC or timer object is the module's
size_t remove_dpcs_of(void* module);    // queued DPCs
// Memory goes back (a deleted device object with its extension): set timers and queued DPCs that
// lie in it are taken off their queues (timer.cpp, dpc.cpp).
size_t cancel_timers_in(const void* begin, size_t size);
size_t remove_dpcs_in(const void* begin, size_t size);
size_t disconnect_interrupts_of(void* module);  // connected ISRs
size_t system_threads_of(void* module);         // still running (they cannot be taken back)
// After DriverUnload: takes back the timers, DPCs and ISRs the driver left and reports them under
// the bug-check name Windows stops with. False when system threads of the module still run: its
// code must then stay mapped.
bool take_back_pending_operations(const std::string& service, void* module);

// What the hardware's devices see of this host (host_port.cpp).
HostPort& host_port();

}  // namespace qor::kernel
