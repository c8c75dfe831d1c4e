#include "kernel_port.h"

#include <unistd.h>

namespace qor::sys::kernel_port {

#ifdef QORSYS_WITH_KERNEL

bool available() { return true; }
int32_t load_driver(const std::string& service, const std::string& host_path) {
    return qor::kernel::Host::instance().load_driver(service, host_path);
}
int32_t unload_driver(const std::string& service) {
    return qor::kernel::Host::instance().unload_driver(service);
}
void shutdown() { qor::kernel::Host::instance().shutdown(); }
void serve_client(int fd, const qor::kernel::ClientIdentity& who) {
    qor::kernel::Host::instance().serve_client(fd, who);
}

#else

constexpr int32_t kNotImplemented = int32_t(0xC0000002);  // STATUS_NOT_IMPLEMENTED

bool available() { return false; }
int32_t load_driver(const std::string&, const std::string&) { return kNotImplemented; }
int32_t unload_driver(const std::string&) { return kNotImplemented; }
void shutdown() {}
void serve_client(int fd, const qor::kernel::ClientIdentity&) { ::close(fd); }

#endif

}  // namespace qor::sys::kernel_port
