// The service's modules: each adds its RPC methods, scan handlers and start-up work to the
// process-wide registries when the service host calls it. Calling one again does nothing.
#pragma once

namespace qor::svc {

// sysdesc: the Windows host OpenChassis reads the system description and binds drivers through.
void register_win32_open_chassis_host();
// sysdesc: OpenChassis.
void register_open_chassis_module();
// lines: reservations, routes, line information.
void register_line_module();
// scan: the KQV20 bridge handlers the start-up scan calls.
void register_kqv20_scan_module();
// scan: Chassis_GetCount, Peripheral_GetCount and the start-up scan itself.
void register_scan_module();

// Every module above, in that order (the service host, before the server thread starts).
void register_service_modules();

}  // namespace qor::svc
