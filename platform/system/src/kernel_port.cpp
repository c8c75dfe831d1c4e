/*
 * Forwards calls to the single kernel host when QORSYS_WITH_KERNEL is defined; otherwise the same
 * functions exist but load no driver and serve no client, so callers compile unchanged.
 */
#include "kernel_port.h"

namespace qor::sys::kernel_port {

#ifdef QORSYS_WITH_KERNEL

bool available() { return true; }
int32_t load_driver(const std::string& service, const std::string& host_path) {
    return qor::kernel::Host::instance().load_driver(service, host_path);
}
int32_t unload_driver(const std::string& service) { return qor::kernel::Host::instance().unload_driver(service); }
void shutdown() { qor::kernel::Host::instance().shutdown(); }
// release() hands the bare descriptor to the host; without it the wrapper would close the
// descriptor on return.
void serve_client(qor::base::UniqueFd fd, const qor::kernel::ClientIdentity& who) {
    qor::kernel::Host::instance().serve_client(fd.release(), who);
}

#else

constexpr int32_t kNotImplemented = int32_t(0xC0000002);  // STATUS_NOT_IMPLEMENTED

bool available() { return false; }
int32_t load_driver(const std::string&, const std::string&) { return kNotImplemented; }
int32_t unload_driver(const std::string&) { return kNotImplemented; }
void shutdown() {}
void serve_client(qor::base::UniqueFd, const qor::kernel::ClientIdentity&) {}

#endif

}  // namespace qor::sys::kernel_port
