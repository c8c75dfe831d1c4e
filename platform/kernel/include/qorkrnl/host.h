// The kernel host: the part of qorsys that loads drivers and runs their I/O requests.
#pragma once

#include <cstdint>
#include <string>

// qorsys and the driver modules bind to the kernel host across the shared-object boundary.
#define QORKRNL_API __attribute__((visibility("default")))

namespace qor::kernel {

// Who stands behind a device-I/O connection: the requests run in a qorsys thread that stands for
// this caller's thread.
struct ClientIdentity {
    uint32_t pid = 0;
    uint32_t tid = 0;
    bool is32bit = false;  // a WOW64 caller: IoIs32bitProcess answers TRUE
};

class QORKRNL_API Host {
public:
    static Host& instance();

    // Loads a driver module (an ELF shared object with DriverEntry) as the kernel-driver service
    // service_name and runs DriverEntry. Returns the NTSTATUS of DriverEntry or of the load.
    int32_t load_driver(const std::string& service_name, const std::string& host_module_path);
    // Runs DriverUnload and unloads the module; STATUS_INVALID_DEVICE_REQUEST when it cannot unload.
    int32_t unload_driver(const std::string& service_name);
    bool is_loaded(const std::string& service_name) const;
    // Machine shutdown: IRP_MJ_SHUTDOWN to every device that asked for it, then every driver unloaded.
    void shutdown();

    // Serves one device-I/O connection (a connected socket whose hello has been read) until the
    // peer closes it; then sends cleanup and close for every file it left open. fd stays the
    // caller's: it is shut down when the session ends and closed by the caller after the return.
    void serve_client(int fd, const ClientIdentity& who);

private:
    Host() = default;
};

}  // namespace qor::kernel
