// The start-up and tear-down steps of an instrument: its memory windows, the mailbox worker with
// the interrupt, and DMA. Each step undoes its own work when it fails; the tear-down steps accept
// a half-done start.
#include "qorpxi.h"

namespace {

const char kMapHardware[] = "map_hardware";

qorpxi::DescKind kind_of(const CM_PARTIAL_RESOURCE_DESCRIPTOR& d) {
    if (d.Type == CmResourceTypeMemory) return qorpxi::DescKind::memory;
    if (d.Type == CmResourceTypeInterrupt) return qorpxi::DescKind::interrupt;
    return qorpxi::DescKind::other;
}

// Writes the control block's interrupt register when the block is mapped.
void set_interrupts(PDEVICE_EXTENSION ext, ULONG value) {
    if (ext->control) WRITE_REGISTER_ULONG(ext->control + QORPXI_REG_INTERRUPT, value);
}

// Turns the instrument's interrupts off, initializes the FDO's DPC, connects the ISR and turns
// them on again whatever the connection returned.
NTSTATUS connect_interrupt(PDEVICE_EXTENSION ext) {
    set_interrupts(ext, QORPXI_INTERRUPTS_OFF);
    IoInitializeDpcRequest(ext->fdo, QORPXI_DpcForIsr);
    NTSTATUS st = IoConnectInterrupt(&ext->interrupt, QORPXI_Isr, ext, nullptr, ext->vector, ext->irql, ext->irql,
                                     ext->mode, TRUE, ext->affinity, FALSE);
    set_interrupts(ext, QORPXI_INTERRUPTS_ON);
    return st;
}

}  // namespace

// Maps the control block, the mailbox and (with the interrupt at descriptor 6 and memory at 4)
// the registers window, and keeps the interrupt's description. STATUS_UNSUCCESSFUL, with nothing
// left mapped, when a descriptor or mapping is not as the instrument needs.
NTSTATUS map_hardware(PDEVICE_EXTENSION ext, PCM_PARTIAL_RESOURCE_LIST resources) {
    const ULONG count = resources ? resources->Count : 0;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR desc = resources ? resources->PartialDescriptors : nullptr;
    log_text(QORPXI_MSG_INFO_TEXT, ext, "%s: resource list count = %d", kMapHardware, int(count));

    qorpxi::ResourcePlan plan = qorpxi::plan_resources(count, [&](ULONG i) { return kind_of(desc[i]); });
    if (plan.warned_desc4) {
        QORPXI_PRINT(kMapHardware, "desc %d not interrupt", 4);
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: desc %d not interrupt\n", kMapHardware, 4);
    }
    switch (plan.outcome) {
    case qorpxi::ResourcePlan::ok: break;
    case qorpxi::ResourcePlan::desc0_not_memory:
        QORPXI_PRINT(kMapHardware, "desc 0 not memory");
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: desc 0 not memory", kMapHardware);
        return STATUS_UNSUCCESSFUL;
    case qorpxi::ResourcePlan::desc2_not_memory:
        QORPXI_PRINT(kMapHardware, "desc 2 not memory");
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: desc 2 not memory", kMapHardware);
        return STATUS_UNSUCCESSFUL;
    case qorpxi::ResourcePlan::too_few:
        QORPXI_PRINT(kMapHardware, "desc %d not interrupt and not enough elements (count = %d)", 4, int(count));
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: desc %d not interrupt and not enough elements (count = %d)",
                 kMapHardware, 4, int(count));
        return STATUS_UNSUCCESSFUL;
    case qorpxi::ResourcePlan::desc6_not_interrupt:
        QORPXI_PRINT(kMapHardware, "desc %d not interrupt", 6);
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: desc %d not interrupt", kMapHardware, 6);
        return STATUS_UNSUCCESSFUL;
    }

    ext->control = static_cast<volatile ULONG*>(MmMapIoSpace(desc[0].u.Memory.Start, 16, MmNonCached));
    if (!ext->control) {
        QORPXI_PRINT(kMapHardware, "Could not map BAR0");
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: Could not map BAR0", kMapHardware);
        return STATUS_UNSUCCESSFUL;
    }
    ext->mailbox_offset = READ_REGISTER_ULONG(ext->control + QORPXI_REG_MBOX_OFFSET);
    ext->mailbox_length = READ_REGISTER_ULONG(ext->control + QORPXI_REG_MBOX_LENGTH);
    if (ext->mailbox_offset == QORPXI_NO_MAILBOX || ext->mailbox_length == QORPXI_NO_MAILBOX) {
        unmap_hardware(ext);
        QORPXI_PRINT(kMapHardware, "mbox is not mapped");
        return STATUS_UNSUCCESSFUL;
    }
    ext->slot = READ_REGISTER_ULONG(ext->control + QORPXI_REG_SLOT) & 0x1F;
    ext->message_size = qorpxi::message_size(ext->mailbox_length);
    PDRIVER_DATA data = driver_data(ext->driver);
    if (data && ext->message_size > data->largest_message_size) data->largest_message_size = ext->message_size;

    PHYSICAL_ADDRESS mailbox_at = desc[2].u.Memory.Start;
    mailbox_at.QuadPart += ext->mailbox_offset;
    ext->mailbox = static_cast<volatile ULONG*>(MmMapIoSpace(mailbox_at, ext->mailbox_length, MmNonCached));
    if (!ext->mailbox) {
        unmap_hardware(ext);
        QORPXI_PRINT(kMapHardware, "Could not map BAR2");
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: Could not map BAR2", kMapHardware);
        return STATUS_UNSUCCESSFUL;
    }

    const CM_PARTIAL_RESOURCE_DESCRIPTOR& irq = desc[plan.interrupt];
    ext->irql = KIRQL(irq.u.Interrupt.Level);
    ext->vector = irq.u.Interrupt.Vector;
    ext->affinity = irq.u.Interrupt.Affinity;
    ext->mode = (irq.Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
    ext->window_present = FALSE;

    if (plan.window) {
        ext->window_start = desc[4].u.Memory.Start;
        ext->window_length = desc[4].u.Memory.Length;
        DbgPrint("QORPXI %s: Mapping BAR4, length = %d\n, start = 0x%x", kMapHardware, int(ext->window_length),
                 unsigned(ext->window_start.QuadPart));
        ext->window = static_cast<volatile ULONG*>(MmMapIoSpace(ext->window_start, ext->window_length, MmNonCached));
        if (!ext->window) {
            unmap_hardware(ext);
            QORPXI_PRINT(kMapHardware, "Could not map BAR4");
            log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: Could not map BAR4", kMapHardware);
            return STATUS_UNSUCCESSFUL;
        }
        QORPXI_PRINT(kMapHardware, "Mapped BAR4 = 0x%p", const_cast<ULONG*>(ext->window));
        ext->window_present = TRUE;
    }
    return STATUS_SUCCESS;
}

// Unmaps whatever map_hardware mapped.
void unmap_hardware(PDEVICE_EXTENSION ext) {
    if (ext->window && ext->window_length != 0xFFFFFFFFu)
        MmUnmapIoSpace(const_cast<ULONG*>(ext->window), ext->window_length);
    ext->window = nullptr;
    ext->window_present = FALSE;
    if (ext->mailbox && ext->mailbox_length != 0xFFFFFFFFu)
        MmUnmapIoSpace(const_cast<ULONG*>(ext->mailbox), ext->mailbox_length);
    ext->mailbox = nullptr;
    if (ext->control) MmUnmapIoSpace(const_cast<ULONG*>(ext->control), 16);
    ext->control = nullptr;
}

// Starts the mailbox worker, then connects the interrupt; a failed connection stops the worker.
NTSTATUS start_stread(PDEVICE_EXTENSION ext) {
    ext->run = 1;
    KeInitializeEvent(&ext->wake, SynchronizationEvent, FALSE);
    HANDLE thread;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS st =
        PsCreateSystemThread(&thread, SYNCHRONIZE | DELETE, &attributes, nullptr, nullptr, mailbox_worker, ext);
    if (!NT_SUCCESS(st)) {
        ext->run = 0;
        log_event(QORPXI_MSG_INTERNAL_ERROR, ext->fdo, nullptr);
        return st;
    }
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &ext->worker, nullptr);
    ZwClose(thread);
    st = connect_interrupt(ext);
    if (!NT_SUCCESS(st)) stop_stread(ext);
    return st;
}

// Interrupts off and disconnected, then the worker told to stop, woken to see it at the top of its
// loop (rather than sleeping out its wait), and waited for.
void stop_stread(PDEVICE_EXTENSION ext) {
    set_interrupts(ext, QORPXI_INTERRUPTS_OFF);
    if (ext->interrupt) IoDisconnectInterrupt(ext->interrupt);
    ext->interrupt = nullptr;
    KeFlushQueuedDpcs();  // the interrupt's DPC lives in the FDO and touches the wake event
    InterlockedExchange(&ext->run, 0);
    if (ext->worker) {
        KeSetEvent(&ext->wake, QORPXI_WAKE_DEVICE, FALSE);
        NTSTATUS st = KeWaitForSingleObject(ext->worker, Executive, KernelMode, FALSE, nullptr);
        if (!NT_SUCCESS(st)) log_event(QORPXI_MSG_INTERNAL_ERROR, ext->fdo, nullptr);
        ObDereferenceObject(ext->worker);
        ext->worker = nullptr;
    }
}

// A bus-master DMA adapter for the PDO and the 64 KiB common buffer the stream channel moves
// data through. STATUS_INSUFFICIENT_RESOURCES, with nothing held, when either is missing.
NTSTATUS init_dma(PDEVICE_EXTENSION ext) {
    DEVICE_DESCRIPTION d;
    RtlZeroMemory(&d, sizeof(d));
    d.Version = DEVICE_DESCRIPTION_VERSION2;
    d.Master = TRUE;
    d.ScatterGather = TRUE;
    d.Dma32BitAddresses = TRUE;
    d.Dma64BitAddresses = FALSE;
    d.InterfaceType = PCIBus;
    d.MaximumLength = qorpxi::dma_max_length(ext->message_size);
    ext->adapter = IoGetDmaAdapter(ext->pdo, &d, &ext->map_registers);
    if (!ext->adapter) {
        log_event(QORPXI_MSG_NO_DMA_ADAPTER, ext->fdo, nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ext->common_va = ext->adapter->DmaOperations->AllocateCommonBuffer(ext->adapter, QORPXI_COMMON_BUFFER_BYTES,
                                                                       &ext->common_bus, FALSE);
    if (!ext->common_va) {
        log_event(QORPXI_MSG_NO_COMMON_BUFFER, ext->fdo, nullptr);
        ext->adapter->DmaOperations->PutDmaAdapter(ext->adapter);
        ext->adapter = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void free_dma(PDEVICE_EXTENSION ext) {
    if (ext->adapter && ext->common_va)
        ext->adapter->DmaOperations->FreeCommonBuffer(ext->adapter, QORPXI_COMMON_BUFFER_BYTES, ext->common_bus,
                                                      ext->common_va, FALSE);
    ext->common_va = nullptr;
    if (ext->adapter) ext->adapter->DmaOperations->PutDmaAdapter(ext->adapter);
    ext->adapter = nullptr;
}
