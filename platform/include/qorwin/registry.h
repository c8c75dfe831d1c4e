// Registry (HKEY_LOCAL_MACHINE, both views) and GetPrivateProfileStringA.
#pragma once

#include "qorwin/basetypes.h"
