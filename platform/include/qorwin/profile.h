// Initialization files: GetPrivateProfileStringA and GetPrivateProfileIntA.
#pragma once

#include "qorwin/basetypes.h"

// A file name without a folder is looked up in the Windows directory.
QORWIN_API DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                                 LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
QORWIN_API UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
