// errno to Win32 error translation: the one table every user-side call and qorsys use when a POSIX
// call under a Win32 one fails.
#pragma once

#include <windows.h>

namespace qor::win {

// ERROR_GEN_FAILURE for an errno the table does not know.
DWORD win32_from_errno(int e);

}  // namespace qor::win
