// Our declarations of the Win32 subset the deliverables use (the platform layer, qorwin).
#pragma once

#include "qorwin/basetypes.h"
#include "qorwin/winerror.h"
#include "qorwin/handles.h"
#include "qorwin/sync.h"
#include "qorwin/process.h"
#include "qorwin/registry.h"
#include "qorwin/module.h"
#include "qorwin/sysinfo.h"
#include "qorwin/fileio.h"
#include "qorwin/heap.h"
#include "winver.h"
// As Windows' own windows.h: a service source that includes only <windows.h> has the service
// control manager's declarations.
#include "winsvc.h"
