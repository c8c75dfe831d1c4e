// Events, mutexes, waits, wait registration, threads, time.
#pragma once

#include "qorwin/basetypes.h"
