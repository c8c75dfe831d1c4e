// The service database: one key per service under SYSTEM\CurrentControlSet\Services, as on Windows.
// The registry is the record; qorsys keeps only run-time state of its own.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace qor::scm {

inline constexpr std::string_view kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";
inline constexpr std::string_view kControlKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control";

struct ServiceConfig {
    std::string name;  // the key's own name, case as created
    std::string display_name;
    std::string image_path;
    DWORD type = 0;
    DWORD start = 3;  // SERVICE_DEMAND_START
    DWORD error_control = 1;
};

// ERROR_SERVICE_DOES_NOT_EXIST when there is no such service (a key without "Type" is none).
DWORD read_service(std::string_view name, ServiceConfig& out);
// Writes every value at once; ERROR_SERVICE_EXISTS when the service is there already,
// ERROR_INVALID_NAME for a name the registry cannot keep as a key.
DWORD create_service(const ServiceConfig& config);
DWORD delete_service(std::string_view name);
// Every service of the database, in the order the registry enumerates them.
DWORD list_services(std::vector<ServiceConfig>& out);
// A DWORD (or decimal string) setting under the Control key, or fallback.
DWORD control_setting(std::string_view name, DWORD fallback);

}  // namespace qor::scm
