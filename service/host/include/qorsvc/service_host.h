// The service program: its command line, the service main, the control handler, the server thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qor::svc {

inline constexpr const char* kServiceName = "QORPXITrigMgrSvc";
inline constexpr const char* kDisplayName = "QOR Instruments PXI Trigger Manager";
inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc";
inline constexpr int kDefaultPort = 9999;
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{5000};
// Service-specific exit code of a service that stopped because it could not listen on its port
// (reported with ERROR_SERVICE_SPECIFIC_ERROR; `sc query` shows it).
inline constexpr unsigned long kExitCannotListen = 1;

// "Port" of the service key; 9999 when the key or value is missing, not a 4-byte value, 0 or
// negative, or beyond the last TCP port.
int read_port();

// "RequestTimeout" (milliseconds) of the service key: how long one connection may take to deliver
// its request; 5000 when missing, 0 or negative.
std::chrono::milliseconds read_request_timeout();

// "Service" of the service key (the command line "/install" registers); empty when unreadable.
std::string read_service_command();

// The log file, a Windows path: C:\Temp\QORPXITrigMgrSvc.log, or next to the program when there is
// no C:\Temp to write in.
std::optional<std::string> default_log_path();

// The whole program; always 0, as the service control tools expect.
int service_program(int argc, char** argv);

}  // namespace qor::svc
