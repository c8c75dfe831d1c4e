// The kernel's safe string functions (RtlStringCb*): on this platform wdm.h declares them with the
// rest of the kernel, so a driver includes this header as it would on Windows.
#pragma once

#include <wdm.h>
