// DMA adapters and common buffers. A common buffer is host memory with a bus address that the
// machine's devices reach by bus-master reads and writes. Bus addresses are handed out from a
// window of "system RAM" below 4 GiB, where no BAR lives, so 32-bit devices can reach them.
#include <cstdlib>
#include <map>

#include "devices.h"
#include "internal.h"

namespace qor::kernel {
namespace {

constexpr uint64_t kDmaBase = 0x10000000;  // 256 MiB
constexpr uint64_t kDmaEnd = 0x80000000;   // 2 GiB
constexpr uint64_t kPage = 4096;

struct CommonBuffer {
    void* va;
    size_t len;
    PDMA_ADAPTER adapter;
};

struct Adapter {
    DMA_ADAPTER adapter;  // first: drivers hold a PDMA_ADAPTER
    PDEVICE_OBJECT pdo;
    ULONG max_length;
    bool dma64;
};

std::mutex g_lock;  // guards g_buffers; held while a device copies, so a buffer is not freed under it
std::map<uint64_t, CommonBuffer> g_buffers;  // by bus address

// With g_lock held: the lowest free range of len bytes (page-aligned); 0 when the window is full.
uint64_t find_free(size_t len) {
    uint64_t at = kDmaBase;
    for (auto& [bus, b] : g_buffers) {
        if (bus >= at + len) break;
        at = std::max(at, (bus + b.len + kPage - 1) / kPage * kPage);
    }
    return at + len <= kDmaEnd ? at : 0;
}

VOID NTAPI put_adapter(PDMA_ADAPTER adapter) {
    if (!adapter) return;
    {
        std::lock_guard lock(g_lock);
        for (auto& [bus, b] : g_buffers) {
            if (b.adapter == adapter) {
                debug_line("*** PutDmaAdapter: a common buffer of the adapter is still allocated");
                break;
            }
        }
    }
    delete reinterpret_cast<Adapter*>(adapter);
}

PVOID NTAPI allocate_common_buffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN) {
    if (!adapter || !logical || length == 0) return nullptr;
    size_t rounded = (size_t(length) + kPage - 1) / kPage * kPage;
    void* va = std::aligned_alloc(kPage, rounded);
    if (!va) return nullptr;
    std::memset(va, 0, rounded);
    std::lock_guard lock(g_lock);
    uint64_t bus = find_free(rounded);
    if (!bus) {
        std::free(va);
        return nullptr;
    }
    try {
        g_buffers[bus] = CommonBuffer{va, rounded, adapter};
    } catch (...) {
        std::free(va);
        return nullptr;
    }
    logical->QuadPart = LONGLONG(bus);
    return va;
}

VOID NTAPI free_common_buffer(PDMA_ADAPTER, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN) {
    std::lock_guard lock(g_lock);
    auto it = g_buffers.find(uint64_t(logical.QuadPart));
    if (it == g_buffers.end() || it->second.va != va || it->second.len < length) {
        debug_line("*** FreeCommonBuffer: not a common buffer (address, length or bus address wrong)");
        return;
    }
    std::free(va);
    g_buffers.erase(it);
}

DMA_OPERATIONS g_operations = {sizeof(DMA_OPERATIONS), put_adapter, allocate_common_buffer, free_common_buffer};

}  // namespace

namespace {

// With g_lock held: where the whole range lies in a common buffer; null when none holds it.
uint8_t* common_bytes(uint64_t bus_address, size_t len) {
    auto it = g_buffers.upper_bound(bus_address);
    if (it == g_buffers.begin()) return nullptr;
    --it;
    uint64_t off = bus_address - it->first;
    if (off >= it->second.len || len > it->second.len - off) return nullptr;
    return static_cast<uint8_t*>(it->second.va) + off;
}

}  // namespace

bool dma_copy(uint64_t bus_address, void* data, size_t len, bool to_device) {
    std::lock_guard lock(g_lock);
    uint8_t* p = common_bytes(bus_address, len);
    if (!p) return false;
    if (to_device)
        std::memcpy(data, p, len);
    else
        std::memcpy(p, data, len);
    return true;
}

bool dma_visit(uint64_t bus_address, size_t len, const std::function<void(const void*, size_t)>& use) {
    std::lock_guard lock(g_lock);
    const uint8_t* p = common_bytes(bus_address, len);
    if (!p) return false;
    use(p, len);
    return true;
}

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT pdo, PDEVICE_DESCRIPTION description, PULONG map_registers) {
    if (!description || !map_registers) return nullptr;
    // Only bus masters: the system DMA controller of an ISA machine is not modelled.
    if (!description->Master || description->Version > DEVICE_DESCRIPTION_VERSION2) return nullptr;
    auto* a = new (std::nothrow) Adapter{};
    if (!a) return nullptr;
    a->adapter.Version = 1;
    a->adapter.Size = USHORT(sizeof(DMA_ADAPTER));
    a->adapter.DmaOperations = &g_operations;
    a->pdo = pdo;
    a->max_length = description->MaximumLength;
    a->dma64 = description->Dma64BitAddresses;
    // A page more than the longest transfer, for a buffer that does not start on a page.
    ULONG pages = description->MaximumLength ? ULONG((description->MaximumLength + kPage - 1) / kPage) + 1 : 1;
    *map_registers = pages;
    return &a->adapter;
}

}  // extern "C"
