// Device memory: MmMapIoSpace over the machine's BARs and the register accessors. Memory-like BARs
// (the mailbox, the register window) map straight onto the device's storage; a BAR of registers
// with side effects (the control block) maps onto a shadow page, and every register access there
// goes to the device at once, in the calling thread.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "internal.h"
#include "devices.h"
#include "qorkrnl/hardware.h"

namespace qor::kernel {
namespace {

struct Mapping {
    uintptr_t va = 0;
    size_t len = 0;
    DeviceMemory* device = nullptr;
    unsigned bar = 0;
    uint64_t bar_offset = 0;  // of va
    bool shadow = false;      // registers: va is a shadow page, accesses go to the device
    size_t shadow_len = 0;
};

std::shared_mutex g_lock;
std::vector<Mapping> g_maps;  // guarded by g_lock

// With g_lock held (shared): the mapping holding [p, p + len).
const Mapping* find(const volatile void* p, size_t len) {
    auto v = reinterpret_cast<uintptr_t>(p);
    for (const Mapping& m : g_maps)
        if (v >= m.va && v - m.va < m.len && len <= m.len - (v - m.va)) return &m;
    return nullptr;
}

// A register of a shadowed BAR: the device and the register's offset in its BAR.
struct Register {
    DeviceMemory* device = nullptr;
    unsigned bar = 0;
    uint64_t offset = 0;
};

// The register at [p, p + len) when it lies in a shadowed BAR. The device is reached with g_lock
// released: a write may make it interrupt, and the host may service that in this thread.
bool shadow_register(const volatile void* p, size_t len, Register* out) {
    std::shared_lock lock(g_lock);
    const Mapping* m = find(p, len);
    if (!m || !m->shadow) return false;
    *out = Register{m->device, m->bar, m->bar_offset + (reinterpret_cast<uintptr_t>(p) - m->va)};
    return true;
}

template <class T>
T read_reg(const volatile T* reg) {
    Register r;
    if (!shadow_register(reg, sizeof(T), &r)) return __atomic_load_n(reg, __ATOMIC_SEQ_CST);
    unsigned shift = unsigned(r.offset & 3) * 8;
    return T(r.device->read32(r.bar, r.offset & ~uint64_t(3)) >> shift);
}

template <class T>
void write_reg(volatile T* reg, T value) {
    Register r;
    if (!shadow_register(reg, sizeof(T), &r)) {
        __atomic_store_n(reg, value, __ATOMIC_SEQ_CST);
        return;
    }
    if (sizeof(T) == 4 && (r.offset & 3) == 0) {
        r.device->write32(r.bar, r.offset, uint32_t(value));
        return;
    }
    // Narrow writes merge into the register they fall in.
    unsigned shift = unsigned(r.offset & 3) * 8;
    uint32_t mask = uint32_t((uint64_t(1) << (8 * sizeof(T))) - 1) << shift;
    uint32_t old = r.device->read32(r.bar, r.offset & ~uint64_t(3));
    r.device->write32(r.bar, r.offset & ~uint64_t(3), (old & ~mask) | (uint32_t(value) << shift & mask));
}

}  // namespace

bool shared_memory_of(const void* va, size_t len, int* fd, uint64_t* fd_offset) {
    std::shared_lock lock(g_lock);
    const Mapping* m = find(va, len);
    if (!m || m->shadow || m->bar != 4) return false;
    int f = m->device->window_fd();
    if (f < 0) return false;
    *fd = f;
    *fd_offset = m->bar_offset + (reinterpret_cast<uintptr_t>(va) - m->va);
    return true;
}

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE) {
    auto* hw = qor::kernel::hardware();
    if (!hw || bytes == 0 || physical.QuadPart < 0) return nullptr;
    auto target = hw->memory_target(uint64_t(physical.QuadPart));
    if (!target || bytes > target->remaining) return nullptr;
    Mapping m;
    m.device = target->device;
    m.bar = target->bar;
    m.bar_offset = target->offset;
    m.len = bytes;
    size_t size = 0;
    if (uint8_t* mem = target->device->memory(target->bar, &size)) {
        m.va = reinterpret_cast<uintptr_t>(mem + target->offset);
    } else {
        // Plain loads from the shadow read zeros; the accessors reach the device.
        long page = ::sysconf(_SC_PAGESIZE);
        m.shadow = true;
        m.shadow_len = (bytes + size_t(page) - 1) / size_t(page) * size_t(page);
        void* p = ::mmap(nullptr, m.shadow_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        m.va = reinterpret_cast<uintptr_t>(p);
    }
    try {
        std::unique_lock lock(g_lock);
        g_maps.push_back(m);
    } catch (...) {
        if (m.shadow) ::munmap(reinterpret_cast<void*>(m.va), m.shadow_len);
        return nullptr;
    }
    return reinterpret_cast<PVOID>(m.va);
}

VOID NTAPI MmUnmapIoSpace(PVOID base, SIZE_T bytes) {
    Mapping gone;
    {
        std::unique_lock lock(g_lock);
        auto it = std::find_if(g_maps.begin(), g_maps.end(), [&](const Mapping& m) {
            return m.va == reinterpret_cast<uintptr_t>(base) && m.len == bytes;
        });
        if (it == g_maps.end()) {
            debug_line("*** MmUnmapIoSpace: no such mapping of device memory");
            return;
        }
        gone = *it;
        g_maps.erase(it);
    }
    if (gone.shadow) ::munmap(reinterpret_cast<void*>(gone.va), gone.shadow_len);
}

UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* reg) { return read_reg(reg); }
USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* reg) { return read_reg(reg); }
ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* reg) { return read_reg(reg); }
VOID NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { write_reg(reg, value); }
VOID NTAPI WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) { write_reg(reg, value); }
VOID NTAPI WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { write_reg(reg, value); }

VOID NTAPI READ_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count) {
    for (ULONG i = 0; i < count; ++i) buffer[i] = read_reg(reg + i);
}

VOID NTAPI WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count) {
    for (ULONG i = 0; i < count; ++i) write_reg(reg + i, buffer[i]);
}

}  // extern "C"
