/*
 * Holds one server pointer in an atomic, so threads can read it without a lock.
 */
#include "machine_hook.h"

#include <atomic>

namespace qor::sys {
namespace {
std::atomic<MachineServer> g_server{nullptr};
}

void set_machine_server(MachineServer server) { g_server.store(server); }
MachineServer machine_server() { return g_server.load(); }

}  // namespace qor::sys
