// Processes: CreateProcessA, GetExitCodeProcess, GetCurrentProcessId.
#pragma once

#include "qorwin/basetypes.h"
