// NTSTATUS to Win32 error translation, done once at the user-mode edge of device I/O.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qor::win {

// ERROR_MR_MID_NOT_FOUND, which winerror.h does not carry yet.
constexpr DWORD kErrorMrMidNotFound = 317;

// The Win32 error for a status, as RtlNtStatusToDosError answers it; kErrorMrMidNotFound for a
// status the table does not know.
DWORD nt_status_to_win32(int32_t status);

}  // namespace qor::win
