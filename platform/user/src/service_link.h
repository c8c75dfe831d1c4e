// How the service calls of qorwin reach qorsys: one connection per use, opened with a Hello.
#pragma once

#include <windows.h>

#include "module_common.h"
#include "qorsys/protocol.h"

namespace qor::win::svc {

// Connects to qorsys of the current root for `kind`; -1 when it is not running.
int connect_as(qor::sys::ConnKind kind);

using qor::win::guarded;

}  // namespace qor::win::svc
