/*
 * Builds the device picture from registry bindings and hands it to clients as encoded snapshots.
 * pnp_boot() gives the kernel layer binding_of() as its resolver and then enumerates; afterwards
 * serve_pnp() answers each snapshot request from the kernel's device and interface lists, copied
 * afresh by snapshot(). Removal and power requests go straight to the kernel layer, and their
 * status comes back as a Win32 error through win32_of(). Without QORSYS_WITH_KERNEL the same entry
 * points exist but answer with an error or do nothing.
 */
#include "pnp_host.h"

#include <unistd.h>

#include <string>

#include "log.h"
#include "qorsys/protocol_pnp.h"
#include "qorsys/wire.h"
#include "qorwin/winerror.h"
#include "registry_store.h"
#include "scm.h"
#ifdef QORSYS_WITH_KERNEL
#include "qorkrnl/pnp.h"
#endif

namespace qor::sys {
namespace {

#ifdef QORSYS_WITH_KERNEL
namespace pnp = qor::kernel::pnp;

// What an INF install leaves under Enum\<instance ID>; its service is started for the device.
pnp::Binding binding_of(const std::string& instance_id) {
    namespace reg = qor::win::reg;
    const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instance_id;
    pnp::Binding b;
    reg::get_string(key, "Service", b.service);
    reg::get_string(key, "Class", b.class_name);
    reg::get_string(key, "ClassGUID", b.class_guid);
    reg::get_string(key, "DeviceDesc", b.description);
    reg::get_string(key, "Mfg", b.manufacturer);
    if (!b.service.empty()) {
        // Takes the service manager's lock, so binding_of() must not run with it held. A failed
        // start is only logged: the binding is returned all the same.
        uint32_t e = qor::scm::start_for_device(b.service);
        if (e && e != ERROR_SERVICE_ALREADY_RUNNING)
            logf("pnp: %s: service %s does not start (%u)", instance_id.c_str(), b.service.c_str(), e);
    }
    return b;
}

// Zero and positive statuses count as success; a failure without a case here becomes
// ERROR_GEN_FAILURE.
uint32_t win32_of(int32_t st) {
    if (st >= 0) return ERROR_SUCCESS;
    switch (uint32_t(st)) {
    case 0xC000000Eu: return ERROR_FILE_NOT_FOUND;  // STATUS_NO_SUCH_DEVICE
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC000009Au: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}
#endif

std::vector<uint8_t> snapshot() {
    std::vector<PnpDevice> devices;
    std::vector<PnpInterface> interfaces;
#ifdef QORSYS_WITH_KERNEL
    for (auto& d : pnp::devices()) {
        PnpDevice w;
        w.instance_id = d.instance_id;
        w.parent_id = d.parent_id;
        w.enumerator = d.enumerator;
        w.description = d.description;
        w.class_name = d.class_name;
        w.class_guid = d.class_guid;
        w.manufacturer = d.manufacturer;
        w.location = d.location;
        w.service = d.service;
        w.pdo_name = d.pdo_name;
        w.hardware_ids = d.hardware_ids;
        w.compatible_ids = d.compatible_ids;
        w.bus_number = d.bus_number;
        w.address = d.address;
        w.ui_number = d.ui_number;
        w.state = uint32_t(d.state);
        devices.push_back(std::move(w));
    }
    for (auto& i : pnp::interfaces()) interfaces.push_back({i.class_guid, i.path, i.instance_id, i.enabled});
    return encode_pnp(ERROR_SUCCESS, devices, interfaces);
#else
    // Both lists are empty here, and the error tells the client that this is not a machine without
    // devices.
    return encode_pnp(ERROR_NOT_READY, devices, interfaces);
#endif
}

}  // namespace

void pnp_boot() {
#ifdef QORSYS_WITH_KERNEL
    // Registered before enumerate(), so the resolver is in place when the nodes are made.
    pnp::set_resolver(binding_of);
    pnp::enumerate();
    size_t started = 0, all = 0;
    for (auto& d : pnp::devices()) {
        ++all;
        // The condition adds 0 or 1: a started device without a service is left out of the count.
        started += d.state == pnp::DeviceState::started && !d.service.empty();
    }
    logf("pnp: %zu devices, %zu started by their drivers", all, started);
#endif
}

// conn holds the descriptor until return, so each way out of the loop closes it.
void serve_pnp(qor::base::UniqueFd conn) {
    const int fd = conn.get();
    Frame frame;
    while (recv_frame(fd, frame)) {
        if (frame.type != kMsgPnpSnapshot) break;
        std::vector<uint8_t> reply;
        try {
            reply = snapshot();
        } catch (const std::exception&) {
            // A snapshot that throws costs the client one error reply, not the connection.
            reply = encode_pnp(ERROR_NOT_ENOUGH_MEMORY, {}, {});
        }
        if (!send_frame(fd, kMsgPnpReply, reply.data(), uint32_t(reply.size()))) break;
    }
}

uint32_t pnp_remove(uint32_t bus, uint32_t device, uint32_t function) {
    // Keeps the casts below lossless: bus 256 would otherwise turn into bus 0 and name another
    // device.
    if (bus > 255 || device > 31 || function > 7) return ERROR_INVALID_PARAMETER;
#ifdef QORSYS_WITH_KERNEL
    return win32_of(pnp::remove_device(uint8_t(bus), uint8_t(device), uint8_t(function)));
#else
    return ERROR_NOT_SUPPORTED;
#endif
}

uint32_t pnp_power(uint32_t state) {
#ifdef QORSYS_WITH_KERNEL
    return win32_of(pnp::set_system_power(int(state)));
#else
    (void)state;
    return ERROR_NOT_SUPPORTED;
#endif
}

}  // namespace qor::sys
