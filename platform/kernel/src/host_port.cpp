// The host as the hardware's devices see it: DMA into common buffers and the interrupt controller.
#include "devices.h"
#include "qorkrnl/hardware.h"

namespace qor::kernel {
namespace {

class KernelHostPort : public HostPort {
public:
    bool dma_read(uint64_t bus_address, void* out, size_t len) override {
        return dma_copy(bus_address, out, len, true);
    }
    bool dma_write(uint64_t bus_address, const void* data, size_t len) override {
        return dma_copy(bus_address, const_cast<void*>(data), len, false);
    }
    bool dma_read_in_place(uint64_t bus_address, size_t len,
                           const std::function<void(const void*, size_t)>& use) override {
        return dma_visit(bus_address, len, use);
    }
    void interrupt(uint32_t line) override { raise_interrupt(line); }
};

}  // namespace

HostPort& host_port() {
    static KernelHostPort port;
    return port;
}

}  // namespace qor::kernel
