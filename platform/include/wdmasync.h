// The kernel's asynchronous half and the device-facing memory manager: IRQL, DPCs, timers, system
// threads and kernel handles, interrupts, DMA adapters and common buffers, device memory and its
// registers, and mapping locked pages into the calling process. ntddk.h includes this file.
#pragma once

// ---- IRQL and barriers ----

NTKERNELAPI VOID NTAPI KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
NTKERNELAPI VOID NTAPI KeLowerIrql(KIRQL new_irql);
NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(void);
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)

// ---- DPCs: one DPC thread per processor runs them one at a time at DISPATCH_LEVEL ----

typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
typedef VOID NTAPI KDEFERRED_ROUTINE(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE {
    LowImportance,
    MediumImportance,
    HighImportance,
    MediumHighImportance,
} KDPC_IMPORTANCE;

struct _KDPC {
    UCHAR Type;
    UCHAR Importance;  // HighImportance goes to the head of the queue
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData;  // non-null while the DPC is queued
};

NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// FALSE when the DPC is already queued (the arguments then stay as they were).
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2);
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC dpc);
NTKERNELAPI VOID NTAPI KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);
// Returns once every DPC queued before the call has run.
NTKERNELAPI VOID NTAPI KeFlushQueuedDpcs(void);

typedef VOID NTAPI IO_DPC_ROUTINE(PKDPC dpc, PDEVICE_OBJECT device, PIRP irp, PVOID context);
typedef IO_DPC_ROUTINE* PIO_DPC_ROUTINE;
// The device's own DPC, as the ISR of a device requests it.
NTKERNELAPI VOID NTAPI IoInitializeDpcRequest(PDEVICE_OBJECT device, PIO_DPC_ROUTINE routine);
NTKERNELAPI VOID NTAPI IoRequestDpc(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// ---- Timers (dispatcher objects on the kernel clock) ----

typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;  // Inserted is set while the timer is queued
    ULONGLONG DueTime;         // kernel time of the expiry, in nanoseconds
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;  // milliseconds; 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER timer);
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// due_time: negative is relative in 100 ns units, positive an absolute system time. TRUE when the
// timer was still queued (it is restarted).
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc);
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period, PKDPC dpc);
// TRUE when the timer was queued; its DPC then does not run for that expiry.
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER timer);

// ---- System threads and kernel handles ----

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#define THREAD_ALL_ACCESS 0x001FFFFFL
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef VOID NTAPI KSTART_ROUTINE(PVOID context);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;

// The thread object type, for ObReferenceObjectByHandle.
QOR_EXTERN_C DECLSPEC_EXPORT POBJECT_TYPE* PsThreadType;

// Runs start(context) on a new system thread at PASSIVE_LEVEL. The handle is a kernel handle;
// the thread object is signalled when the thread ends.
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE handle, ULONG desired_access, POBJECT_ATTRIBUTES attributes,
                                                HANDLE process, PCLIENT_ID client_id, PKSTART_ROUTINE start,
                                                PVOID context);
// Ends the calling system thread; never returns to a system thread.
NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS exit_status);
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                                     KPROCESSOR_MODE mode, PVOID* object, PVOID handle_information);
NTKERNELAPI VOID NTAPI ObfReferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE handle);

// ---- Interrupts ----

typedef struct _KINTERRUPT KINTERRUPT, *PKINTERRUPT;
typedef BOOLEAN NTAPI KSERVICE_ROUTINE(PKINTERRUPT interrupt, PVOID context);
typedef KSERVICE_ROUTINE* PKSERVICE_ROUTINE;
typedef BOOLEAN NTAPI KSYNCHRONIZE_ROUTINE(PVOID context);
typedef KSYNCHRONIZE_ROUTINE* PKSYNCHRONIZE_ROUTINE;
typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

// The ISR runs, at irql with the interrupt's spin lock held, when the device raises the line of
// vector. On a shared vector each connected ISR is called until one returns TRUE.
NTKERNELAPI NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT* interrupt, PKSERVICE_ROUTINE routine, PVOID context,
                                              PKSPIN_LOCK spin_lock, ULONG vector, KIRQL irql, KIRQL synchronize_irql,
                                              KINTERRUPT_MODE mode, BOOLEAN share_vector, KAFFINITY affinity,
                                              BOOLEAN floating_save);
NTKERNELAPI VOID NTAPI IoDisconnectInterrupt(PKINTERRUPT interrupt);
NTKERNELAPI BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context);

// ---- Device memory and registers ----

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

// Maps device memory (a BAR range) into system space; NULL when no device answers there.
NTKERNELAPI PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE cache);
NTKERNELAPI VOID NTAPI MmUnmapIoSpace(PVOID base, SIZE_T bytes);

// Register accesses reach the device at once, in program order.
NTHALAPI UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* reg);
NTHALAPI USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* reg);
NTHALAPI ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* reg);
NTHALAPI VOID NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
NTHALAPI VOID NTAPI WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
NTHALAPI VOID NTAPI WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
// count registers at consecutive addresses.
NTHALAPI VOID NTAPI READ_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count);
NTHALAPI VOID NTAPI WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* reg, PULONG buffer, ULONG count);

// ---- Locked pages mapped into a process ----

#define MM_BAD_POINTER ((PVOID)0)

// UserMode maps the MDL's pages into the process of the request in progress (they must be device
// memory or another shareable region); KernelMode returns the system address.
NTKERNELAPI PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache,
                                                     PVOID base, ULONG bug_check_on_failure, ULONG priority);
NTKERNELAPI VOID NTAPI MmUnmapLockedPages(PVOID base, PMDL mdl);

// ---- DMA adapters and common buffers ----

#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2

typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

typedef struct _DMA_ADAPTER DMA_ADAPTER, *PDMA_ADAPTER;
typedef VOID NTAPI PUT_DMA_ADAPTER(PDMA_ADAPTER adapter);
typedef PUT_DMA_ADAPTER* PPUT_DMA_ADAPTER;
typedef PVOID NTAPI ALLOCATE_COMMON_BUFFER(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logical_address,
                                           BOOLEAN cache_enabled);
typedef ALLOCATE_COMMON_BUFFER* PALLOCATE_COMMON_BUFFER;
typedef VOID NTAPI FREE_COMMON_BUFFER(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical_address,
                                      PVOID virtual_address, BOOLEAN cache_enabled);
typedef FREE_COMMON_BUFFER* PFREE_COMMON_BUFFER;

typedef struct _DMA_OPERATIONS {
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
} DMA_OPERATIONS, *PDMA_OPERATIONS;

struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};

// A bus-master adapter for the device; *map_registers gets how many pages one transfer may span.
NTKERNELAPI PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT pdo, PDEVICE_DESCRIPTION description,
                                               PULONG map_registers);
