// The DLL entry point on Windows: the system loader calls the module's DllMain itself (MinGW-w64's
// DLL start-up code finds it by its C name), so the platform's loader record is not needed here.
#pragma once

#include <windows.h>

#define QOR_DLL_ENTRY(fn)
