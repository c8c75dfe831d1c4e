// Handles and the calling thread's last error.
#pragma once

#include "qorwin/basetypes.h"

QORWIN_API DWORD WINAPI GetLastError(void);
QORWIN_API void WINAPI SetLastError(DWORD dwErrCode);
QORWIN_API BOOL WINAPI CloseHandle(HANDLE hObject);
