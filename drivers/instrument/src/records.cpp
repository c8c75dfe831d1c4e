// The two record pools every instrument shares. The message-record pool is created on first use
// for the largest message size of any started instrument; when a larger instrument starts later,
// a new pool that fits it takes over and the outgrown one is kept, for the records still out of
// it, until unload. A record says by its capacity which pool it returns to.
#include "qorpxi.h"

namespace {

constexpr ULONG kRecordBytes = ULONG(FIELD_OFFSET(MESSAGE_RECORD, bytes));

void create_message_pool(PDRIVER_DATA data, ULONG capacity) {
    ExInitializeNPagedLookasideList(&data->message_pool, nullptr, nullptr, 0, capacity + kRecordBytes,
                                    QORPXI_TAG_MESSAGE, 0);
    data->message_capacity = capacity;
    data->message_pool_ready = TRUE;
}

// With pools_lock held: the pool a record of this capacity came from.
PNPAGED_LOOKASIDE_LIST pool_for(PDRIVER_DATA data, ULONG capacity) {
    if (data->message_pool_ready && capacity == data->message_capacity) return &data->message_pool;
    for (PLIST_ENTRY e = data->retired_pools.Flink; e != &data->retired_pools; e = e->Flink) {
        PRETIRED_POOL r = CONTAINING_RECORD(e, RETIRED_POOL, links);
        if (r->capacity == capacity) return &r->pool;
    }
    return nullptr;
}

LONG outstanding(const NPAGED_LOOKASIDE_LIST& pool) { return LONG(pool.TotalAllocates - pool.TotalFrees); }

}  // namespace

PMESSAGE_RECORD take_message_record(PDRIVER_DATA data, ULONG needed) {
    if (!data) return nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&data->pools_lock, &irql);
    ULONG capacity = data->largest_message_size > needed ? data->largest_message_size : needed;
    if (!data->message_pool_ready) {
        create_message_pool(data, capacity);
    } else if (data->message_capacity < needed) {
        auto retired =
            static_cast<PRETIRED_POOL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RETIRED_POOL), QORPXI_TAG_MESSAGE));
        if (!retired) {
            KeReleaseSpinLock(&data->pools_lock, irql);
            return nullptr;
        }
        // The list's own links stay where they are: the lookaside list moves by value.
        RtlCopyMemory(&retired->pool, &data->message_pool, sizeof(data->message_pool));
        retired->capacity = data->message_capacity;
        InsertTailList(&data->retired_pools, &retired->links);
        create_message_pool(data, capacity);
    }
    auto record = static_cast<PMESSAGE_RECORD>(ExAllocateFromNPagedLookasideList(&data->message_pool));
    ULONG got = data->message_capacity;
    KeReleaseSpinLock(&data->pools_lock, irql);
    if (!record) return nullptr;
    RtlZeroMemory(record, got + kRecordBytes);
    record->capacity = got;
    return record;
}

void give_message_record(PDRIVER_DATA data, PMESSAGE_RECORD record) {
    if (!data || !record) return;
    KIRQL irql;
    KeAcquireSpinLock(&data->pools_lock, &irql);
    PNPAGED_LOOKASIDE_LIST pool = pool_for(data, record->capacity);
    if (pool) ExFreeToNPagedLookasideList(pool, record);
    KeReleaseSpinLock(&data->pools_lock, irql);
}

PCONTROL_RECORD take_control_record(PDRIVER_DATA data) {
    if (!data) return nullptr;
    auto record = static_cast<PCONTROL_RECORD>(ExAllocateFromNPagedLookasideList(&data->control_pool));
    // The pool's entries are 60 bytes: the structure's tail padding is not part of them.
    if (record) RtlZeroMemory(record, QORPXI_CONTROL_RECORD_BYTES);
    return record;
}

void give_control_record(PDRIVER_DATA data, PCONTROL_RECORD record) {
    if (data && record) ExFreeToNPagedLookasideList(&data->control_pool, record);
}

void give_message_records(PDRIVER_DATA data, PLIST_ENTRY list) {
    while (!IsListEmpty(list))
        give_message_record(data, CONTAINING_RECORD(RemoveHeadList(list), MESSAGE_RECORD, links));
}

void give_control_records(PDRIVER_DATA data, PLIST_ENTRY list) {
    while (!IsListEmpty(list))
        give_control_record(data, CONTAINING_RECORD(RemoveHeadList(list), CONTROL_RECORD, links));
}

void delete_pools(PDRIVER_DATA data) {
    LONG messages = data->message_pool_ready ? outstanding(data->message_pool) : 0;
    while (!IsListEmpty(&data->retired_pools)) {
        PRETIRED_POOL r = CONTAINING_RECORD(RemoveHeadList(&data->retired_pools), RETIRED_POOL, links);
        messages += outstanding(r->pool);
        ExDeleteNPagedLookasideList(&r->pool);
        ExFreePoolWithTag(r, QORPXI_TAG_MESSAGE);
    }
    QORPXI_PRINT("QORPXI_Unload", "records not returned: %d control, %d message", int(outstanding(data->control_pool)),
                 int(messages));
    ExDeleteNPagedLookasideList(&data->control_pool);
    if (data->message_pool_ready)
        ExDeleteNPagedLookasideList(&data->message_pool);
    else
        QORPXI_PRINT("QORPXI_Unload", "message pool not initialized.  Not deleting");
}
