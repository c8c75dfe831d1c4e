// Module loading: LoadLibraryA, GetProcAddress, FreeLibrary, GetModuleHandleA, SetDllDirectoryA.
#pragma once

#include "qorwin/basetypes.h"
