// Our declarations of the WDM subset the kernel drivers use. The kernel host (qorkrnl) implements
// them; a driver module is an ELF shared object that exports DriverEntry and links qorkrnl.
#pragma once

#include <stdarg.h>
#include <string.h>

#include "ntstatus.h"
#include "qorwin/basetypes.h"
#include "winioctl.h"

#ifdef __cplusplus
// C linkage keeps the exported names unmangled, so C and C++ drivers bind to the same qorkrnl
// symbols when the module is loaded.
#define NTKERNELAPI extern "C" DECLSPEC_EXPORT
#define QOR_EXTERN_C extern "C"
#else
#define NTKERNELAPI extern DECLSPEC_EXPORT
#define QOR_EXTERN_C extern
#endif
#define NTSYSAPI NTKERNELAPI
#define NTHALAPI NTKERNELAPI
// Each translation unit gets its own copy of these helpers, compiled into the driver. The inline
// ones that touch IRPs work directly on the structure layouts below, so a driver and the kernel
// host must be built against the same layouts.
#define FORCEINLINE static inline
// Expands to nothing, so it checks no IRQL at run time; the marking is for readers only.
#define PAGED_CODE()
#define UNREFERENCED_PARAMETER(p) ((void)(p))
// The expression is discarded without being evaluated, so anything with a side effect must stay
// outside ASSERT and NT_ASSERT.
#define ASSERT(e) ((void)0)
#define NT_ASSERT(e) ((void)0)
#define POINTER_ALIGNMENT
#define ANYSIZE_ARRAY 1
#define _Function_class_(x)
#define DRIVER_DISPATCH_PAGED

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from the address of an embedded field to the structure that holds it. If the field
// sits at offset 16 and its address is 0x1010, the result is 0x1000. The cast is unchecked, so a
// list head that is not inside such a structure must not be passed here.
#define CONTAINING_RECORD(address, type, field) ((type*)((char*)(address) - (ULONG_PTR)offsetof(type, field)))

typedef short CSHORT;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef ULONG LOGICAL;
// PEPROCESS and PETHREAD are both plain void pointers, so the compiler accepts one in place of the
// other. PKTHREAD points to an incomplete struct and does get type checking.
typedef void* PEPROCESS;
typedef void* PETHREAD;
typedef struct _KTHREAD* PKTHREAD;
#ifndef QOR_DEVICE_TYPE_DEFINED
#define QOR_DEVICE_TYPE_DEFINED
typedef ULONG DEVICE_TYPE;
#endif

#define PASSIVE_LEVEL 0
// The same value as PASSIVE_LEVEL, so code cannot tell the two apart. Levels compare numerically,
// and a higher number is more restrictive.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

enum { KernelMode = 0, UserMode = 1 };

typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
} KWAIT_REASON;

typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;

// In these values bit 0 marks the paged kinds and bit 2 the cache-aligned ones:
// PagedPoolCacheAligned is 4 + 1 = 5. NonPagedPoolNx sits apart at 512, a separate bit.
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
} POOL_TYPE;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32,
} MM_PAGE_PRIORITY;
// A flag to be ORed into the priority passed to MmGetSystemAddressForMdlSafe. It lies far above
// the priority values, the largest of which is 32, so the two parts do not collide.
#define MdlMappingNoExecute 0x40000000

// ---- Lists ----

typedef struct _LIST_ENTRY {
    // Lists are circular and the head is itself an entry: Flink of the head is the first entry,
    // Blink the last, and the last entry's Flink leads back to the head. No link is ever NULL in
    // an initialized list.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// An empty list is a head that points to itself both ways. A head that is merely zeroed is not an
// empty list, and the insert helpers would write through its NULL links. None of the list helpers
// takes a lock, so callers must serialize access.
FORCEINLINE void InitializeListHead(PLIST_ENTRY h) { h->Flink = h->Blink = h; }
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
// Joins the two neighbours and returns TRUE when the list is now empty. With only A queued, both
// neighbours are the head, so f == b; with A and B queued, removing A gives f = B and b = head, so
// FALSE. The entry's own links are left as they were, so removing it a second time would write to
// stale neighbours.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY e) {
    PLIST_ENTRY f = e->Flink, b = e->Blink;
    b->Flink = f;
    f->Blink = b;
    return f == b;
}
// On an empty list this returns the head itself, not NULL, because the head's Flink is the head.
// Check IsListEmpty first, under the same lock, or CONTAINING_RECORD will be applied to something
// that is not an entry.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h) {
    PLIST_ENTRY e = h->Flink;
    RemoveEntryList(e);
    return e;
}
// Takes the most recently appended entry. As with RemoveHeadList, an empty list gives back the
// head, so the caller must test for that beforehand.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY h) {
    PLIST_ENTRY e = h->Blink;
    RemoveEntryList(e);
    return e;
}
// The old tail is read before any link changes, since h->Blink is overwritten at the end. No
// special case is needed for an empty list: the old tail is then the head, and both of its links
// end up pointing to the new entry. Used with RemoveHeadList it gives first-in, first-out order.
FORCEINLINE void InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e) {
    PLIST_ENTRY b = h->Blink;
    e->Flink = h;
    e->Blink = b;
    b->Flink = e;
    h->Blink = e;
}
// The mirror of InsertTailList: the old first entry is saved first, then the new one is linked
// between it and the head. An entry may be on one list at a time only, because its two links are
// overwritten here.
FORCEINLINE void InsertHeadList(PLIST_ENTRY h, PLIST_ENTRY e) {
    PLIST_ENTRY f = h->Flink;
    e->Flink = f;
    e->Blink = h;
    f->Blink = e;
    h->Flink = e;
}
// A last-in, first-out stack that ends in NULL, so its head must start with Next set to NULL. Push
// and pop are plain reads and writes, not atomic, and need the caller's lock.
FORCEINLINE void PushEntryList(PSINGLE_LIST_ENTRY h, PSINGLE_LIST_ENTRY e) {
    e->Next = h->Next;
    h->Next = e;
}
// Returns NULL on an empty list and leaves the head unchanged. The popped entry keeps its old
// Next, which no longer means anything to the caller.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY h) {
    PSINGLE_LIST_ENTRY e = h->Next;
    if (e) h->Next = e->Next;
    return e;
}

// ---- Interlocked operations ----

#ifndef QOR_INTERLOCKED_DEFINED
#define QOR_INTERLOCKED_DEFINED
// Increment and decrement return the new value. That lets a reference count be released safely by
// one thread: only the caller whose decrement returns 0 frees the object.
FORCEINLINE LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Unlike InterlockedIncrement, this returns the value from before the addition: with 5 stored and
// v = 3 it returns 5 and leaves 8.
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
// Stores v only if *p equals cmp, and returns what *p held before in either case. On failure the
// builtin writes the current value into the local cmp; on success cmp already equals it. The 0
// asks for the strong form, which has no spurious failures, so a result equal to the caller's cmp
// means the swap happened.
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* p, LONG v, LONG cmp) {
    __atomic_compare_exchange_n(p, &cmp, v, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// The pointer form follows the same rule: compare the result with the expected pointer to learn
// whether the swap took place.
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID v, PVOID cmp) {
    __atomic_compare_exchange_n(p, &cmp, v, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
#endif

// ---- Strings ----

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    // Need not be zero-terminated, so code must go by Length and not search for a terminator. Both
    // lengths are 16-bit byte counts, which limits a string to 32767 two-byte characters.
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;
typedef const STRING* PCANSI_STRING;

// A brace initializer for a static string, usable only with an array or literal, since sizeof a
// pointer would give the wrong lengths. For L"abc" with 2-byte characters sizeof is 8, so Length
// is 6 and MaximumLength 8. The cast drops const, but the literal must still not be written
// through Buffer.
#define RTL_CONSTANT_STRING(s) \
    { sizeof(s) - sizeof((s)[0]), sizeof(s), (PWSTR)(s) }

#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
// The length comes before the fill byte here, the reverse of memset; the macro swaps them.
#define RtlFillMemory(d, n, f) memset((d), (f), (n))
#define RtlZeroMemory(d, n) memset((d), 0, (n))
// True when the blocks match, the opposite sense of memcmp, which gives 0 for equality.
// RtlCompareMemory differs again: it returns the number of leading bytes that match, so equality
// means a result equal to the length.
#define RtlEqualMemory(a, b, n) (!memcmp((a), (b), (n)))

NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const void* a, const void* b, SIZE_T length);
// Points Buffer at the source without copying it, so the source text must outlive the
// UNICODE_STRING, and the result must not be passed to RtlFreeUnicodeString.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source);
NTSYSAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING dest, PCSTR source);
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING dest, PCUNICODE_STRING source);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
// Appending never grows the buffer: the caller must have set Buffer and MaximumLength, with Length
// giving the part already used, and must check the status for a result that does not fit.
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source);
// With allocate TRUE the routine supplies dest's buffer, and the caller releases it with
// RtlFreeAnsiString. With FALSE, dest must already have a buffer and a correct MaximumLength.
// RtlAnsiStringToUnicodeString pairs with RtlFreeUnicodeString in the same way.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING dest, PCUNICODE_STRING source, BOOLEAN allocate);
NTSYSAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING dest, PCANSI_STRING source, BOOLEAN allocate);
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING s);
NTSYSAPI VOID NTAPI RtlFreeAnsiString(PANSI_STRING s);
NTSYSAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING dest);

// Safe string helpers. In the wide forms %s and %ls take a wide string and %hs and %S a narrow
// one; %wZ takes a PUNICODE_STRING. Output is always terminated; a truncated result returns
// STATUS_BUFFER_OVERFLOW.
NTSYSAPI NTSTATUS RtlStringCbPrintfW(PWSTR dest, SIZE_T cb_dest, PCWSTR format, ...);
// Cch sizes count characters, Cb sizes count bytes. For WCHAR buf[32] pass 32 here but
// sizeof(buf), which is 64, to RtlStringCbPrintfW; giving 64 here would allow writing past the end
// of the array.
NTSYSAPI NTSTATUS RtlStringCchPrintfW(PWSTR dest, SIZE_T cch_dest, PCWSTR format, ...);
NTSYSAPI NTSTATUS RtlStringCbPrintfA(PSTR dest, SIZE_T cb_dest, PCSTR format, ...);
NTSYSAPI NTSTATUS RtlStringCbVPrintfA(PSTR dest, SIZE_T cb_dest, PCSTR format, va_list args);
NTSYSAPI NTSTATUS RtlStringCbVPrintfW(PWSTR dest, SIZE_T cb_dest, PCWSTR format, va_list args);
NTSYSAPI NTSTATUS RtlStringCbCopyW(PWSTR dest, SIZE_T cb_dest, PCWSTR source);
// cb_dest is the size of the whole destination buffer, including the text already in it, not the
// space that remains.
NTSYSAPI NTSTATUS RtlStringCbCatW(PWSTR dest, SIZE_T cb_dest, PCWSTR source);
NTSYSAPI NTSTATUS RtlStringCbLengthW(PCWSTR s, SIZE_T cb_max, PSIZE_T length);

// ---- Registry (the query-table form drivers use to read their Parameters key) ----

#ifndef REG_NONE
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#endif

#define RTL_REGISTRY_ABSOLUTE 0
// ORed into relative_to to say that the key may be absent.
#define RTL_REGISTRY_OPTIONAL 0x80000000
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// With TYPECHECK the expected registry type goes into the top byte of DefaultType: for a DWORD
// that is 4 << 24, or 0x04000000.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

typedef NTSTATUS(NTAPI* PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                                                     PVOID entry_context);
// One row per value to read. A direct entry leaves QueryRoutine NULL and puts the address of the
// receiving variable in EntryContext; with the type check added its Flags are 0x20 | 0x100 =
// 0x120. The table ends at a row whose QueryRoutine and Name are both NULL, so arrays need one
// zeroed row after the last value.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// Our subset: absolute paths under \Registry\Machine, and direct, type-checked DWORD entries; any
// other entry gives STATUS_NOT_SUPPORTED.
NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table,
                                               PVOID context, PVOID environment);

// ---- Debugger output (<root>/system/debug.log) ----

// The format is the kernel's printf dialect (%ws, %wZ, %S, %I64x), so the compiler cannot check it.
QOR_EXTERN_C DECLSPEC_EXPORT ULONG __cdecl DbgPrint(PCSTR format, ...);
QOR_EXTERN_C DECLSPEC_EXPORT ULONG __cdecl DbgPrintEx(ULONG component, ULONG level, PCSTR format, ...);
// Takes the whole argument list as one macro argument, so calls need double parentheses:
// KdPrint(("x=%d\n", x)). It expands to DbgPrint in every build, so its arguments are always
// evaluated, unlike those of ASSERT.
#define KdPrint(args) DbgPrint args
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// ---- Dispatcher objects ----

// Type values follow the kernel's object kinds; waits treat the synchronization kinds as
// auto-reset.
#define QOR_DISPATCHER_EVENT_NOTIFICATION 0
// Both event kinds have the same numbers as EVENT_TYPE, with 0 for notification and 1 for
// synchronization.
#define QOR_DISPATCHER_EVENT_SYNCHRONIZATION 1
#define QOR_DISPATCHER_MUTANT 2
#define QOR_DISPATCHER_SEMAPHORE 5
#define QOR_DISPATCHER_TIMER_NOTIFICATION 8
#define QOR_DISPATCHER_TIMER_SYNCHRONIZATION 9

// The common start of events, mutants and semaphores. Because it is their first member, a pointer
// to one of them is also a pointer to its header, which is how a wait that receives only a PVOID
// can find the Type and SignalState. It must stay first in those structures.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// KMUTANT and KMUTEX are one type. OwnerThread exists because a mutex, unlike an event or
// semaphore, belongs to the thread that acquired it and must be released by that thread.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // The highest count allowed; the current count is in Header.SignalState.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// Has no dispatcher header at its start, so it must not be passed to KeWaitForSingleObject; only
// the ExXxxFastMutex routines work on it. Since a Count of 0 means held, a zeroed mutex looks
// taken, and ExInitializeFastMutex must run before first use. The owner must not acquire it again.
typedef struct _FAST_MUTEX {
    volatile LONG Count;  // 1 free, 0 held
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

// A NotificationEvent stays signaled and releases every waiter until it is reset; a
// SynchronizationEvent releases one waiter and resets itself. Choose the second for handing over
// single pieces of work and the first for conditions such as "stopped".
NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
// Returns the previous state, which KeClearEvent does not; otherwise both leave the event not
// signaled.
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT event);
NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX mutex, ULONG level);
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX mutex);
NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE sem, LONG count, LONG limit);
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE sem, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE sem);
// Timeout: NULL waits for ever; negative is relative in 100 ns units; positive is an absolute
// system time. Returns STATUS_SUCCESS (or STATUS_WAIT_0 + index), STATUS_ABANDONED, STATUS_TIMEOUT.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                                 BOOLEAN alertable, PLARGE_INTEGER timeout);
// With WaitAny the status is STATUS_WAIT_0 plus the index of the object that satisfied the wait;
// with WaitAll every object must be signaled. count may not exceed MAXIMUM_WAIT_OBJECTS, and WDM
// asks for a caller-supplied wait_block_array once it exceeds THREAD_WAIT_OBJECTS.
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                                    KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                                    PVOID wait_block_array);
#define KeWaitForMutexObject KeWaitForSingleObject
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX m);
NTKERNELAPI VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX m);
NTKERNELAPI VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX m);
NTKERNELAPI BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX m);
// The Unsafe names are aliases, so they behave exactly like the ordinary pair here, including in
// how they treat the IRQL.
#define ExAcquireFastMutexUnsafe ExAcquireFastMutex
#define ExReleaseFastMutexUnsafe ExReleaseFastMutex

NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK lock);
// Returns the IRQL from before the lock was taken, which must be given back to KeReleaseSpinLock.
// Spin locks are not recursive: taking one twice on the same path deadlocks.
NTKERNELAPI KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
// For callers already at DISPATCH_LEVEL. It gives back no old IRQL, so it must be paired with
// KeReleaseSpinLockFromDpcLevel and not with KeReleaseSpinLock.
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
// Stores the old IRQL through the pointer. Keep that variable local to the caller; in shared
// memory another thread could overwrite it before the release.
#define KeAcquireSpinLock(lock, old_irql) (*(old_irql) = KeAcquireSpinLockRaiseToDpc(lock))
NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(void);
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(void);
NTKERNELAPI HANDLE NTAPI PsGetCurrentProcessId(void);
NTKERNELAPI HANDLE NTAPI PsGetCurrentThreadId(void);

// ---- Time (the kernel clock; it may run faster than real time) ----

NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER current_time);
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER tick_count);
// The number of 100 ns units in one tick, used to turn KeQueryTickCount into time. With an
// increment of 156250, 64 ticks are 10,000,000 units, or one second. Query it instead of assuming
// a value.
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(void);
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(void);
// interval is in 100 ns units and a negative value is relative, so a 50 ms delay is -500000.
// KeStallExecutionProcessor takes microseconds instead and is meant for very short waits.
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
NTHALAPI VOID NTAPI KeStallExecutionProcessor(ULONG microseconds);

// ---- Pool and lookaside lists ----

NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID p, ULONG tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID p);

// A function type, not a pointer type. It can be used to declare a callback so that the compiler
// checks its signature; the P form is the pointer that is stored.
typedef PVOID NTAPI ALLOCATE_FUNCTION(POOL_TYPE type, SIZE_T bytes, ULONG tag);
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef VOID NTAPI FREE_FUNCTION(PVOID buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;

// Keeps freed blocks of one fixed Size for reuse, falling back on Allocate and Free when the list
// is empty or full. The counters allow tuning: 100 TotalAllocates with 8 AllocateMisses means 92
// requests were served from the list.
typedef struct _GENERAL_LOOKASIDE {
    SINGLE_LIST_ENTRY ListHead;  // free entries, at most Depth of them
    USHORT Depth;
    USHORT MaximumDepth;
    USHORT Count;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

// Paged and nonpaged lists share this type and, through the macros below, the same routines.
// Delete a list before its memory goes away, as the blocks kept on it are released only then.
typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
    KSPIN_LOCK Lock;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST, PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

NTKERNELAPI VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                                       PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                                       USHORT depth);
NTKERNELAPI VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
NTKERNELAPI PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
NTKERNELAPI VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry);
#define ExInitializePagedLookasideList ExInitializeNPagedLookasideList
#define ExDeletePagedLookasideList ExDeleteNPagedLookasideList
#define ExAllocateFromPagedLookasideList ExAllocateFromNPagedLookasideList
#define ExFreeToPagedLookasideList ExFreeToNPagedLookasideList

// ---- I/O manager objects ----

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
// The highest index into MajorFunction, equal to IRP_MJ_PNP. The table has 0x1b + 1 = 28 slots,
// including the numbers between the codes named here, so a higher code would need this value
// raised and all drivers rebuilt.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define DO_VERIFY_VOLUME 0x00000002
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
// A device created in AddDevice keeps this flag until the driver clears it, which it must do once
// the device is ready to take requests.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000

#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

// These are bits of IO_STACK_LOCATION.Control. The three invoke bits are independent; all of them
// together are 0xE0.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define IO_NO_INCREMENT 0
// Stored in the Type field that begins both IO_CSQ_IRP_CONTEXT and IO_CSQ, so code holding a
// pointer to either can tell which it has.
#define IO_TYPE_CSQ_IRP_CONTEXT 1
#define IO_TYPE_CSQ 2

// Declared ahead of their definitions because the callback types below take pointers to them, and
// the structures in turn hold pointers to those callbacks.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;

typedef NTSTATUS NTAPI DRIVER_INITIALIZE(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS NTAPI DRIVER_DISPATCH(PDEVICE_OBJECT device, PIRP irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID NTAPI DRIVER_UNLOAD(PDRIVER_OBJECT driver);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID NTAPI DRIVER_STARTIO(PDEVICE_OBJECT device, PIRP irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID NTAPI DRIVER_CANCEL(PDEVICE_OBJECT device, PIRP irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(PDEVICE_OBJECT device, PIRP irp, PVOID context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

// Every driver defines this; the declaration exports it from the module.
QOR_EXTERN_C DECLSPEC_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // Its meaning depends on the request; for reads, writes and device controls it is the number
    // of bytes transferred. For buffered output it also decides how much is copied back to the
    // caller, so it must not exceed the output length.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

// Describes a caller's buffer for direct I/O. Here the buffer is already in the host's address
// space, so the system address is the buffer itself.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

// Adds the offset to the page base: StartVa 0x12000 and ByteOffset 0x345 give 0x12345. The
// argument is evaluated twice, so it should have no side effects.
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
// May return NULL, so test the result before using it. Calling it instead of reading
// MappedSystemVa directly also covers an MDL that has no mapping yet.
NTKERNELAPI PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
NTKERNELAPI PMDL NTAPI IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN charge_quota, PIRP irp);
NTKERNELAPI VOID NTAPI IoFreeMdl(PMDL mdl);
NTKERNELAPI VOID NTAPI MmBuildMdlForNonPagedPool(PMDL mdl);

typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    // Set by a Plug and Play driver in DriverEntry, to be called with each physical device object
    // the driver should attach to.
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, linked by NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;  // "\Driver\<service name>"
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by the major function code of a request. DriverEntry fills in the codes the driver
    // handles.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    // The device attached directly above this one, which is a different chain from NextDevice:
    // NextDevice joins devices of one driver, AttachedDevice joins devices of different drivers in
    // a stack.
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    // The driver's own per-device state, of the size passed to IoCreateDevice. It goes away with
    // the device, so nothing may still use it after IoDeleteDevice.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // How many stack locations an IRP sent to this device needs: one for this device and one for
    // each below it. Use it as stack_size for IoAllocateIrp.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    PVOID HostPrivate;  // the kernel host's record of this device
};

#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_CLEANUP_COMPLETE 0x00004000

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    // Free for the driver's per-open state, typically set on IRP_MJ_CREATE and released on
    // IRP_MJ_CLOSE.
    PVOID FsContext;
    PVOID FsContext2;
    NTSTATUS FinalStatus;
    ULONG Flags;
    UNICODE_STRING FileName;  // what followed the device name in the opened path, or empty
    LARGE_INTEGER CurrentByteOffset;
    PVOID HostPrivate;
};

// ---- Power states (what IRP_MJ_POWER requests carry) ----

typedef enum _SYSTEM_POWER_STATE {
    // Each sleeping state's value is one above its number, since PowerSystemWorking takes 1:
    // PowerSystemSleeping3 is 4.
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    // D0 is fully on and has the value 1; larger values mean less power, so PowerDeviceD3 is 4.
    // Compare against the names, not the digits in them.
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum,
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

// The union does not record which member is valid; Parameters.Power.Type does. The same raw 4 is
// PowerSystemSleeping3 for a system request and PowerDeviceD3 for a device request.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
} POWER_ACTION,
    *PPOWER_ACTION;

typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;

// One driver's view of a request. MajorFunction, and for device controls and Plug and Play also
// the code below it, decides which member of Parameters is valid. Field order matters:
// IoCopyCurrentIrpStackLocationToNext copies everything before CompletionRoutine, so a field that
// must reach the next driver belongs above it.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            // The output length comes first. For buffered controls both directions share
            // SystemBuffer, so a handler must read its input before writing any output over it.
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;            // raw: as the bus sees them
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;  // as the processor sees them
        } StartDevice;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // The index that belongs to Tail.Overlay.CurrentStackLocation. The helpers below move the two
    // together; changing only one leaves the IRP inconsistent.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    // Changed through IoSetCancelRoutine rather than by plain assignment, because cancellation can
    // run at the same time and both sides must agree on who took the routine.
    PDRIVER_CANCEL volatile CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            PVOID DriverContext[4];
            PETHREAD Thread;
            LIST_ENTRY ListEntry;  // free for the driver that owns the IRP, e.g. for its queue
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    PVOID HostPrivate;  // the kernel host's record of this request
};

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
// Stack locations are used from high addresses to low, so the next driver's is one below. There is
// no bounds check: a driver at the bottom of the stack must not call this.
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Passes the request on without using a location of its own. If CurrentLocation is 2 this makes it
// 3, and IoCallDriver steps back to 2, so the lower driver sees the very same location. Do not
// combine it with IoSetCompletionRoutine, which would then overwrite the routine the driver above
// stored there.
FORCEINLINE void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
// Steps down to the next location by hand, for example when a driver that allocated the IRP wants
// a location for itself.
FORCEINLINE void IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
FORCEINLINE void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Stops short of CompletionRoutine and Context, which belong to the driver above; copying them
    // would make its routine run twice.
    memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Control lies in the copied part, so the invoke and pending bits have to be cleared here.
    // This is also why IoSetCompletionRoutine must come after the copy and not before it.
    next->Control = 0;
}
// Stores the routine in the next location, to be run when the drivers below have completed the
// request. Fill that location first, usually with IoCopyCurrentIrpStackLocationToNext. With all
// three conditions FALSE no invoke bit is set and the routine is not called.
FORCEINLINE void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN on_success,
                                        BOOLEAN on_error, BOOLEAN on_cancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (on_error) next->Control |= SL_INVOKE_ON_ERROR;
    if (on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Call this before the IRP is queued or otherwise handed over, since another thread may complete
// it at once, and then return STATUS_PENDING from the dispatch routine. The OR keeps the invoke
// bits already set by the driver above.
FORCEINLINE void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// device_name may be NULL for an unnamed device. After success, a failure later in DriverEntry
// must be undone by deleting the device and any symbolic link already made.
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING device_name,
                                          DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                                          PDEVICE_OBJECT* device);
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT device);
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name);
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING link_name);
NTKERNELAPI NTSTATUS NTAPI IoRegisterShutdownNotification(PDEVICE_OBJECT device);
NTKERNELAPI VOID NTAPI IoUnregisterShutdownNotification(PDEVICE_OBJECT device);
// Returns the device that was on top of the stack, which may be above target. Save it: requests
// are forwarded to it, and it is the argument IoDetachDevice expects.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT target);

NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR stack_size, BOOLEAN charge_quota);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP irp);
// Hands the IRP to the lower driver. Afterwards the caller must not touch it unless its completion
// routine keeps it by returning STATUS_MORE_PROCESSING_REQUIRED.
NTKERNELAPI NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Completes a request. Completing one twice is refused (and reported to the debugger output).
NTKERNELAPI VOID NTAPI IoCompleteRequest(PIRP irp, CCHAR priority_boost);
// Swaps the routine and returns the old one. When a driver clears it with NULL and gets NULL back,
// cancellation has already claimed the IRP and its cancel routine will complete it, so the driver
// must leave it alone.
NTKERNELAPI PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP irp);
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL irql);
// A cancel routine is entered with this lock held and must release it with irp->CancelIrql.
NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL irql);
NTKERNELAPI BOOLEAN NTAPI IoIs32bitProcess(PIRP irp);

// ---- Cancel-safe IRP queues ----

typedef struct _IO_CSQ IO_CSQ, *PIO_CSQ;
// Identifies one queued IRP so that IoCsqRemoveIrp can take out exactly that one. It must stay
// valid while the IRP is queued.
typedef struct _IO_CSQ_IRP_CONTEXT {
    ULONG Type;
    PIRP Irp;
    PIO_CSQ Csq;
} IO_CSQ_IRP_CONTEXT, *PIO_CSQ_IRP_CONTEXT;

typedef VOID NTAPI IO_CSQ_INSERT_IRP(PIO_CSQ csq, PIRP irp);
typedef IO_CSQ_INSERT_IRP* PIO_CSQ_INSERT_IRP;
typedef VOID NTAPI IO_CSQ_REMOVE_IRP(PIO_CSQ csq, PIRP irp);
typedef IO_CSQ_REMOVE_IRP* PIO_CSQ_REMOVE_IRP;
// Called with the lock held to find the IRP after the given one, or the first when irp is NULL. It
// returns NULL if none matches peek_context and must not remove what it finds.
typedef PIRP NTAPI IO_CSQ_PEEK_NEXT_IRP(PIO_CSQ csq, PIRP irp, PVOID peek_context);
typedef IO_CSQ_PEEK_NEXT_IRP* PIO_CSQ_PEEK_NEXT_IRP;
typedef VOID NTAPI IO_CSQ_ACQUIRE_LOCK(PIO_CSQ csq, PKIRQL irql);
typedef IO_CSQ_ACQUIRE_LOCK* PIO_CSQ_ACQUIRE_LOCK;
typedef VOID NTAPI IO_CSQ_RELEASE_LOCK(PIO_CSQ csq, KIRQL irql);
typedef IO_CSQ_RELEASE_LOCK* PIO_CSQ_RELEASE_LOCK;
// Called after the IRP has left the queue and the lock is released, so it can complete the request
// with STATUS_CANCELLED.
typedef VOID NTAPI IO_CSQ_COMPLETE_CANCELED_IRP(PIO_CSQ csq, PIRP irp);
typedef IO_CSQ_COMPLETE_CANCELED_IRP* PIO_CSQ_COMPLETE_CANCELED_IRP;

// Usually embedded in the device extension, so callbacks recover the driver's queue and lock with
// CONTAINING_RECORD.
struct _IO_CSQ {
    ULONG Type;
    PIO_CSQ_INSERT_IRP CsqInsertIrp;
    PIO_CSQ_REMOVE_IRP CsqRemoveIrp;
    PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp;
    PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock;
    PIO_CSQ_RELEASE_LOCK CsqReleaseLock;
    PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp;
    PVOID ReservePointer;
};

NTKERNELAPI NTSTATUS NTAPI IoCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                                           PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK acquire,
                                           PIO_CSQ_RELEASE_LOCK release,
                                           PIO_CSQ_COMPLETE_CANCELED_IRP complete_canceled);
// Marks the IRP pending itself, so the dispatch routine only returns STATUS_PENDING. context may
// be NULL when the IRP will be taken only by IoCsqRemoveNextIrp.
NTKERNELAPI VOID NTAPI IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context);
NTKERNELAPI PIRP NTAPI IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peek_context);
// Returns NULL when the IRP has already been cancelled; otherwise the caller owns it and must
// complete it.
NTKERNELAPI PIRP NTAPI IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context);

// ---- Error log (<root>/system/eventlog) ----

#define ERROR_LOG_MAXIMUM_SIZE 240

typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;     // bytes of DumpData
    USHORT NumberOfStrings;  // zero-terminated UTF-16 strings at StringOffset
    USHORT StringOffset;     // from the start of the packet
    USHORT EventCategory;
    NTSTATUS ErrorCode;  // the event's message identifier
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    // The first element of a variable-length tail. It starts at offset 40, so an entry of 240
    // bytes leaves 200 for dump data and strings; with 8 bytes of dump data, strings can start at
    // 48.
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

// io_object is a device or driver object; entry_size covers the packet, dump data and strings.
NTKERNELAPI PVOID NTAPI IoAllocateErrorLogEntry(PVOID io_object, UCHAR entry_size);
// Takes over the packet, so it must not be used or freed afterwards. IoFreeErrorLogEntry is only
// for a packet that was allocated but will not be written.
NTKERNELAPI VOID NTAPI IoWriteErrorLogEntry(PVOID entry);
NTKERNELAPI VOID NTAPI IoFreeErrorLogEntry(PVOID entry);

// ---- Plug and Play and power ----

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_SURPRISE_REMOVAL 0x17

// Minor codes have meaning only with their major code: 0x02 is IRP_MN_SET_POWER under IRP_MJ_POWER
// but IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19,
} DEVICE_REGISTRY_PROPERTY;

// A property of a PDO (or of the PDO under a device of its stack). Strings are UTF-16 with their
// terminator (lists end with a second one); numbers are ULONG. STATUS_BUFFER_TOO_SMALL with the
// size needed in *result_length; STATUS_OBJECT_NAME_NOT_FOUND for a property the device lacks.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property,
                                               ULONG buffer_length, PVOID buffer, PULONG result_length);

// Registers an interface of class `guid` on a PDO, disabled. symbolic_link receives
// "\??\<instance ID with # for \>#{guid}[\reference]" in pool memory (RtlFreeUnicodeString).
NTKERNELAPI NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* guid,
                                                     PUNICODE_STRING reference_string, PUNICODE_STRING symbolic_link);
// Takes the link returned by IoRegisterDeviceInterface. Enable it once the device has started, and
// disable it on removal before the string is freed.
NTKERNELAPI NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING symbolic_link, BOOLEAN enable);

// client_id is a key that must be unique within the driver, usually the address of one of its own
// objects. IoGetDriverObjectExtension finds the block again by the same key and returns NULL if
// there is none.
NTKERNELAPI NTSTATUS NTAPI IoAllocateDriverObjectExtension(PDRIVER_OBJECT driver, PVOID client_id, ULONG size,
                                                           PVOID* extension);
NTKERNELAPI PVOID NTAPI IoGetDriverObjectExtension(PDRIVER_OBJECT driver, PVOID client_id);

// Call it while the driver still owns the power IRP, before completing it or passing it on with
// PoCallDriver.
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP irp);
NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT device, PIRP irp);

// The system is Windows 10 (its 2004 DDI level and WDM 6.3 and below are available).
#define NTDDI_VISTA 0x06000000
// The high word holds the version, one byte each for major and minor: 0x0601 is 6.1. Later systems
// therefore compare as larger numbers.
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN10 0x0A000000
NTKERNELAPI BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);
NTKERNELAPI BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG version);
