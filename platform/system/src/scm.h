// The service control manager of qorsys: serves Scm and ServiceDispatcher connections, starts and
// stops service processes and kernel-driver services, and keeps their run-time status.
#pragma once

#include <sys/types.h>

#include <string>

namespace qor::scm {

// Serves one Scm connection (hello already read) until the peer closes it. Does not close fd.
void serve_client(int fd, pid_t peer);
// Serves one service process's dispatcher connection until it closes. Does not close fd.
void serve_dispatcher(int fd, pid_t peer);
// Starts a driver service that Plug and Play binds to a device (demand-start drivers); a running
// one is ERROR_SERVICE_ALREADY_RUNNING. Win32 error.
unsigned long start_for_device(const std::string& service);
// Boot: kernel-driver services with Start 0, 1, 2 (in that order), then auto-start services.
void boot();
// Machine shutdown: services get SERVICE_CONTROL_SHUTDOWN (or a stop), stragglers are killed after
// WaitToKillServiceTimeout, then drivers get their shutdown notification and are unloaded.
// Afterwards nothing starts any more.
void shutdown();

}  // namespace qor::scm
