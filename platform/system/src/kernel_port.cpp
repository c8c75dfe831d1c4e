/*
 * Forwards driver loads, unloads, shutdown and device connections to the single kernel host
 * instance when QORSYS_WITH_KERNEL is defined. Without it the same functions are stubs, so callers
 * compile unchanged and can ask available() which set they got.
 */
#include "kernel_port.h"

#ifdef QORSYS_WITH_KERNEL
#include "qorkrnl/registry_link.h"
#include "registry_store.h"
#endif

namespace qor::sys::kernel_port {

#ifdef QORSYS_WITH_KERNEL

namespace {

// Drivers read this root's registry.
bool read_registry(const std::string& key, const std::string& name, uint32_t* type, std::vector<uint8_t>* data) {
    qor::win::reg::Value value;
    // On failure type and data are left untouched; the error code itself is not passed on.
    if (qor::win::reg::get_value(key, name, value) != ERROR_SUCCESS) return false;
    *type = value.type;
    data->assign(value.data.begin(), value.data.end());
    return true;
}

}  // namespace

bool available() { return true; }
int32_t load_driver(const std::string& service, const std::string& host_path) {
    // A static local is initialized once, even with concurrent callers, so the registry reader is
    // in place before the first driver load and is not set again.
    static const bool linked = (qor::kernel::set_registry_reader(&read_registry), true);
    (void)linked;
    return qor::kernel::Host::instance().load_driver(service, host_path);
}
int32_t unload_driver(const std::string& service) { return qor::kernel::Host::instance().unload_driver(service); }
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
void serve_client(int, const qor::kernel::ClientIdentity&) {}

#endif

}  // namespace qor::sys::kernel_port
