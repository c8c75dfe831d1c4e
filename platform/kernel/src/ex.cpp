// Pool allocations and lookaside lists.
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace {

// Every block carries its tag, so a free with the wrong tag is caught as Windows catches it.
struct alignas(16) PoolHeader {
    // The alignment rounds the header up to a multiple of 16 bytes, so the caller's memory right
    // behind it keeps the alignment malloc gave the block.
    uint64_t magic;
    ULONG tag;
    SIZE_T size;
};
constexpr uint64_t kLive = 0x6c6f6f50726f7121ull;
constexpr uint64_t kFreed = 0x64656572467271ull;

// The first character is the lowest byte: 0x656e6f4e reads "None". Unprintable bytes become
// question marks, and a zero byte ends the text early.
std::string tag_text(ULONG tag) {
    char t[5] = {char(tag & 0xff), char((tag >> 8) & 0xff), char((tag >> 16) & 0xff), char((tag >> 24) & 0xff), 0};
    for (char& c : t)
        if (c && (c < 32 || c > 126)) c = '?';
    return t;
}

}  // namespace

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
    // The limit of 1 TiB also keeps the sum with the header size below from wrapping round to a
    // small allocation.
    if (bytes > (SIZE_T(1) << 40)) return nullptr;
    // A request for zero bytes still gets a block of its own, with a pointer that can be freed.
    auto h = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + (bytes ? bytes : 1)));
    if (!h) return nullptr;
    h->magic = kLive;
    h->tag = tag;
    h->size = bytes;
    return h + 1;
}

PVOID NTAPI ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
    return ExAllocatePoolWithTag(type, bytes, 0x656e6f4e);  // 'None'
}

VOID NTAPI ExFreePoolWithTag(PVOID p, ULONG tag) {
    if (!p) return;
    auto h = static_cast<PoolHeader*>(p) - 1;
    if (h->magic != kLive) {
        qor::kernel::debug_line("*** ExFreePool: block freed twice or not from the pool");
        return;
    }
    // Tag 0 skips the comparison, which is how ExFreePool frees a block of any tag. On a mismatch
    // the block stays allocated.
    if (tag && h->tag != tag) {
        qor::kernel::debug_line("*** ExFreePoolWithTag: tag " + tag_text(tag) + " does not match the block's tag " +
                                tag_text(h->tag));
        return;
    }
    h->magic = kFreed;
    std::free(h);
}

VOID NTAPI ExFreePool(PVOID p) { ExFreePoolWithTag(p, 0); }

VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                           PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag, USHORT) {
    if (!list) return;
    std::memset(list, 0, sizeof(*list));
    list->L.Depth = 4;
    list->L.MaximumDepth = 256;
    list->L.Type = NonPagedPool;
    list->L.Tag = tag;
    // A free entry holds the list link, so no entry is smaller than one.
    list->L.Size = ULONG(size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : size);
    list->L.Allocate = allocate;
    list->L.Free = free;
    KeInitializeSpinLock(&list->Lock);
}

VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
    if (!list) return;
    KIRQL irql;
    KeAcquireSpinLock(&list->Lock, &irql);
    PSINGLE_LIST_ENTRY e = list->L.ListHead.Next;
    list->L.ListHead.Next = nullptr;
    list->L.Count = 0;
    KeReleaseSpinLock(&list->Lock, irql);
    while (e) {
        PSINGLE_LIST_ENTRY next = e->Next;
        if (list->L.Free)
            list->L.Free(e);
        else
            ExFreePoolWithTag(e, list->L.Tag);
        e = next;
    }
}

PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
    if (!list) return nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&list->Lock, &irql);
    list->L.TotalAllocates++;
    PSINGLE_LIST_ENTRY e = PopEntryList(&list->L.ListHead);
    if (e)
        list->L.Count--;
    else
        list->L.AllocateMisses++;
    KeReleaseSpinLock(&list->Lock, irql);
    if (e) return e;
    return list->L.Allocate ? list->L.Allocate(list->L.Type, list->L.Size, list->L.Tag)
                            : ExAllocatePoolWithTag(list->L.Type, list->L.Size, list->L.Tag);
}

VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry) {
    if (!list || !entry) return;
    KIRQL irql;
    KeAcquireSpinLock(&list->Lock, &irql);
    list->L.TotalFrees++;
    if (list->L.Count < list->L.MaximumDepth) {
        PushEntryList(&list->L.ListHead, static_cast<PSINGLE_LIST_ENTRY>(entry));
        list->L.Count++;
        KeReleaseSpinLock(&list->Lock, irql);
        return;
    }
    list->L.FreeMisses++;
    KeReleaseSpinLock(&list->Lock, irql);
    if (list->L.Free)
        list->L.Free(entry);
    else
        ExFreePoolWithTag(entry, list->L.Tag);
}

}  // extern "C"
