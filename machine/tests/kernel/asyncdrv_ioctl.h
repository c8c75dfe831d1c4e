// Control codes of the asynchronous-facilities test driver, shared by the driver and its tests.
#pragma once

#include <stdint.h>

#include "winioctl.h"

#define ASYNCTEST_IOCTL(fn) CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00 + (fn), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_ASYNC_DPC_ORDER ASYNCTEST_IOCTL(0)               // DpcReport out
#define IOCTL_ASYNC_TIMERS ASYNCTEST_IOCTL(1)                  // TimerReport out
#define IOCTL_ASYNC_THREAD_START ASYNCTEST_IOCTL(2)            //
#define IOCTL_ASYNC_THREAD_PING ASYNCTEST_IOCTL(3)             // uint32_t wakes so far out
#define IOCTL_ASYNC_THREAD_STOP ASYNCTEST_IOCTL(4)             // ThreadReport out
#define IOCTL_ASYNC_HW_START ASYNCTEST_IOCTL(5)                // HwStart in
#define IOCTL_ASYNC_HW_STATS ASYNCTEST_IOCTL(6)                // HwStats out
#define IOCTL_ASYNC_HW_STOP ASYNCTEST_IOCTL(7)                 //
#define IOCTL_ASYNC_REG_READ ASYNCTEST_IOCTL(8)                // RegAccess in, uint32_t out
#define IOCTL_ASYNC_REG_WRITE ASYNCTEST_IOCTL(9)               // RegAccess in
#define IOCTL_ASYNC_MAP_WINDOW ASYNCTEST_IOCTL(10)             // WindowMapping out
#define IOCTL_ASYNC_UNMAP_WINDOW ASYNCTEST_IOCTL(11)           // uint64_t user address in
#define IOCTL_ASYNC_EXCHANGE ASYNCTEST_IOCTL(12)               // host message in, the instrument's answer out
#define IOCTL_ASYNC_DMA_INFO ASYNCTEST_IOCTL(13)               // DmaInfo out
#define IOCTL_ASYNC_DMA_READ ASYNCTEST_IOCTL(14)               // DmaRange in, bytes of the common buffer out
#define IOCTL_ASYNC_DMA_FILL ASYNCTEST_IOCTL(15)               // DmaRange in: offset, length, byte value
#define IOCTL_ASYNC_LEAVE_TIMER ASYNCTEST_IOCTL(16)            // sets a 10-second timer the driver never cancels
#define IOCTL_ASYNC_LEAVE_EXTENSION_TIMER ASYNCTEST_IOCTL(17)  // the same, with the timer in the extension

#pragma pack(push, 1)
struct DpcReport {
    uint32_t order[4];  // DPC ids in the order they ran: 1 outer, then 2 (medium), 3 (low), 4 (high)
    uint8_t irql[4];    // IRQL each one saw
    uint32_t ran;
    uint32_t second_insert;  // KeInsertQueueDpc of a DPC already queued
    int32_t wait_in_dpc;     // a KeWaitForSingleObject with a time-out inside a DPC
    uint32_t removed;        // KeRemoveQueueDpc of a queued DPC
};
struct TimerReport {
    int32_t relative_wait;       // wait on a notification timer set 20 ms ahead
    uint32_t relative_dpcs;      // its DPC ran this often
    uint32_t first_set;          // KeSetTimer of an idle timer (FALSE)
    uint32_t restart;            // KeSetTimer of a queued timer (TRUE)
    uint32_t cancel_queued;      // KeCancelTimer of a queued timer (TRUE)
    uint32_t cancel_idle;        // KeCancelTimer again (FALSE)
    uint32_t cancelled_dpcs;     // DPCs of the cancelled timer that ran (0)
    uint32_t restarted_dpcs;     // a timer restarted before it fired: its DPC ran this often
    uint64_t restarted_late_ns;  // how long after the restart its DPC ran (kernel time)
    int32_t absolute_wait;       // a timer set to an absolute system time
    uint32_t sync_state_after;   // KeReadStateTimer of a synchronization timer after a wait (0)
    uint32_t notif_state_after;  // of a notification timer (1)
    uint32_t periodic_dpcs;      // a 10 ms periodic timer over 55 ms, then cancelled
};
struct ThreadReport {
    int32_t wait;              // KeWaitForSingleObject on the thread object
    uint32_t wakes;            // wake-ups the worker counted
    uint32_t after_terminate;  // set if code after PsTerminateSystemThread ran (must stay 0)
    int32_t bad_handle;        // ObReferenceObjectByHandle of a handle that does not exist
};
struct HwStart {
    uint64_t bar0, bar2, bar4;  // physical addresses; bar4 0 for none
    uint32_t bar4_len;
    uint32_t vector;
    uint8_t irql;
    uint8_t latched;
    uint8_t decliner;  // connect first an ISR on the same vector that never claims
    uint8_t reserved;
};
struct HwStats {
    uint32_t isr_calls, dpc_calls, decliner_calls;
    uint8_t isr_irql, dpc_irql, mapped;
    uint8_t dpc_in_isr_thread;  // 1 when the last DPC ran in the thread its ISR ran in
    uint32_t async_seen;        // instrument-started messages the exchanges took out of the mailbox
};
struct RegAccess {
    uint32_t bar;  // 0 or 4
    uint32_t offset;
    uint32_t value;
};
struct WindowMapping {
    uint64_t address;
    uint32_t length;
    uint32_t is32bit;  // IoIs32bitProcess of the request
};
struct DmaInfo {
    uint64_t bus_address;
    uint32_t length;
    uint32_t map_registers;
};
struct DmaRange {
    uint32_t offset, length, value;
};
#pragma pack(pop)
