// The test driver's device names and control codes, shared by the driver and its tests.
#pragma once

#include <stdint.h>

#include "winioctl.h"

#define TESTDRV_IOCTL(fn, method, access) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + (fn), method, access)

#define IOCTL_TEST_ECHO TESTDRV_IOCTL(0, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_NEED16 TESTDRV_IOCTL(1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_FILL_OUT_DIRECT TESTDRV_IOCTL(2, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_TEST_SUM_IN_DIRECT TESTDRV_IOCTL(3, METHOD_IN_DIRECT, FILE_ANY_ACCESS)
#define IOCTL_TEST_REVERSE_NEITHER TESTDRV_IOCTL(4, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_TEST_PEND TESTDRV_IOCTL(5, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_COMPLETE_PENDING TESTDRV_IOCTL(6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_STATS TESTDRV_IOCTL(7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_WAIT TESTDRV_IOCTL(8, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_LOG TESTDRV_IOCTL(9, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_COMPLETE_TWICE TESTDRV_IOCTL(10, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_STATUS TESTDRV_IOCTL(11, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_NEEDS_WRITE TESTDRV_IOCTL(12, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_TEST_SIGNAL TESTDRV_IOCTL(13, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_UNKNOWN TESTDRV_IOCTL(99, METHOD_BUFFERED, FILE_ANY_ACCESS)

#pragma pack(push, 1)
// IOCTL_TEST_STATS output.
struct TestStats {
    uint32_t creates;
    uint32_t cleanups;
    uint32_t closes;
    uint32_t cancels;
    uint32_t shutdowns;
    uint32_t pending;         // requests in the driver's queue now
    uint32_t is32bit;         // IoIs32bitProcess of this request
    uint32_t user_mode;       // RequestorMode of this request is UserMode
    uint32_t fs_context_ok;   // FsContext of this file is the one create made
    char last_file_name[64];  // FileName of the last create, UTF-8
};

// IOCTL_TEST_WAIT input: how long to wait, in kernel milliseconds, for the signal event.
struct TestWait {
    uint32_t milliseconds;
};
#pragma pack(pop)
