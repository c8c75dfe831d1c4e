// System information: folders, GetVersion, IsWow64Process, GetSystemWow64DirectoryA.
#pragma once

#include "qorwin/basetypes.h"
