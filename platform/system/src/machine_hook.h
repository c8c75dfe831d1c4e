// Where the simulated machine plugs into qorsys: a Machine connection (qor-machine, tests) is handed
// to the server registered here, on a thread of its own. Until one is registered such connections
// are refused.
#pragma once

#include "qorbase/fd.h"
#include "qorkrnl/host.h"

namespace qor::sys {

// Serves one Machine connection (its hello already read) until the peer closes it; owns fd.
using MachineServer = void (*)(qor::base::UniqueFd fd, const qor::kernel::ClientIdentity& who);

void set_machine_server(MachineServer server);
MachineServer machine_server();

}  // namespace qor::sys
