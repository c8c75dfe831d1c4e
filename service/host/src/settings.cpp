// The service's registry values.
#include "qorsvc/service_host.h"

#include <windows.h>

#include <vector>

namespace qor::svc {

namespace {

// A 4-byte value of the service key as a signed number; nullopt when it cannot be read.
std::optional<LONG> read_dword(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || size != sizeof data) return std::nullopt;
    return static_cast<LONG>(data);
}

}  // namespace

int read_port() {
    auto port = read_dword("Port");
    if (!port || *port <= 0 || *port > 65535) return kDefaultPort;
    return *port;
}

std::chrono::milliseconds read_request_timeout() {
    auto ms = read_dword("RequestTimeout");
    if (!ms || *ms <= 0) return kDefaultRequestTimeout;
    return std::chrono::milliseconds(*ms);
}

std::string read_service_command() {
    // RRF_RT_REG_SZ without RRF_NOEXPAND takes a REG_EXPAND_SZ value too, expanded.
    DWORD size = 0;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kServiceKey, "Service", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0)
        return {};
    std::vector<char> text(size + 1, '\0');
    DWORD got = size;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kServiceKey, "Service", RRF_RT_REG_SZ, nullptr, text.data(), &got) !=
        ERROR_SUCCESS)
        return {};
    return std::string(text.data());
}

}  // namespace qor::svc
