// The kernel-mode interface a driver includes: the WDM subset and the kernel's own additions.
#pragma once

#include "wdm.h"
