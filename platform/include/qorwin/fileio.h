// File and device I/O: CreateFileA, DeviceIoControl, ReadFile, WriteFile, SetFilePointer.
#pragma once

#include "qorwin/basetypes.h"
