// The NTSTATUS to Win32 error table at the user-mode edge.
#include <gtest/gtest.h>
#include <ntstatus.h>

#include "ntstatus_table.h"

namespace {

// Several statuses share one error: STATUS_NO_SUCH_DEVICE and STATUS_OBJECT_NAME_NOT_FOUND both
// give ERROR_FILE_NOT_FOUND, so the mapping cannot be run backwards to recover a status.
TEST(NtStatusToWin32, MapsTheStatusesDriversUse) {
    struct Case {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_INVALID_DEVICE_STATE, 22},
        {NTSTATUS(0xC0070005), ERROR_ACCESS_DENIED},  // a Win32 error carried in an NTSTATUS
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the status is
    // printed in hex to find its row.
    for (const auto& c : cases) EXPECT_EQ(qor::win::nt_status_to_win32(c.status), c.error) << std::hex << c.status;
}

TEST(NtStatusToWin32, UnknownStatusHasTheUnmappedError) {
    // The facility bits here are 0xFF, not 7 as in the 0xC0070005 row, so the low word 0x1234 must
    // not come back as a Win32 error.
    EXPECT_EQ(qor::win::nt_status_to_win32(NTSTATUS(0xC0FF1234)), 317u);
    // The same fallback holds for a warning status (top bits 10), not just for errors.
    EXPECT_EQ(qor::win::nt_status_to_win32(NTSTATUS(0x80FF0001)), 317u);
}

}  // namespace
