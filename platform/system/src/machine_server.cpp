/*
 * Holds the root's simulated machine and answers the requests that arrive on Machine connections.
 * attach_machine loads the machine, publishes it or the reason it did not load under g_lock, and
 * registers serve as the connection server. For each frame, serve takes its own reference to the
 * machine, lets handle run the request and sends one reply. With QORSYS_WITH_KERNEL the machine is
 * also given to the kernel host as its hardware, and detach_machine withdraws it there before
 * dropping the shared reference.
 */
#include "machine_server.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <sstream>

#include "qormachine/commands.h"
#include "qormachine/json_view.h"
#include "qormachine/instrument_commands.h"
#include "log.h"
#include "machine_hook.h"
#include "pnp_host.h"
#include "qorbase/clock.h"
#include "qormachine/machine.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"
#include "qorwin/winerror.h"
#ifdef QORSYS_WITH_KERNEL
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#endif
#include "qormachine/instrument.h"

namespace qor::sys {
namespace {

using qor::machine::Machine;

std::mutex g_lock;  // guards the two below; the Machine itself locks its own state
// Null when the root has no machine or it did not load. A request in progress holds its own
// reference, so a reset here does not destroy the machine under it.
std::shared_ptr<Machine> g_machine;
std::string g_load_error;

// The outcome of one request: error is 0 on success, value carries the result of a port read, and
// data holds the output or, on failure, the reason as text.
struct Reply {
    uint32_t error = 0;
    uint32_t value = 0;
    std::string data;
};

Reply fail(uint32_t error, std::string why) { return {error, 0, std::move(why)}; }

std::string hex2(uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", v & 0xFF);
    return text;
}

// The devices on the chassis SMBus, by 7-bit address.
bool smbus_device_at(const Machine& m, uint32_t address) {
    // Matching the address is not enough: the machine must also have that device fitted.
    return (address == qor::machine::kEepromAddress && m.has_eeprom()) ||
           (address == qor::machine::kTriggerBridgeAddress && m.has_trigger_bridge());
}

std::string devices_on_bus(const Machine& m) {
    std::string out;
    if (m.has_eeprom()) out += ", EEPROM at " + hex2(qor::machine::kEepromAddress);
    if (m.has_trigger_bridge())
        out += ", trigger bridge at " + hex2(qor::machine::kTriggerBridgeAddress) + " (" +
               hex2(qor::machine::kTriggerBridgeAddress << 1) + " as an 8-bit address)";
    // Each entry starts with a comma and a space; substr(1) drops the first comma and keeps its
    // space, which gives " (devices: EEPROM at ...)".
    return out.empty() ? " (the bus has no device)" : " (devices:" + out.substr(1) + ")";
}

// The card is pulled: with a kernel, through Plug and Play (its driver sees the removal).
Reply remove_instrument(Machine& m, uint8_t bus) {
    auto* in = m.instrument_on_bus(bus);
    if (!in) return fail(ERROR_FILE_NOT_FOUND, "no instrument on bus " + std::to_string(bus));
    // Copied out, because the reply still names the address after the instrument has been removed.
    auto a = in->config().address;
#ifdef QORSYS_WITH_KERNEL
    constexpr int32_t kNoSuchDevice = int32_t(0xC000000E);  // Plug and Play never saw the function
    int32_t st = qor::kernel::pnp::remove_device(a.bus, a.device, a.function);
    // A function Plug and Play does not know has no driver to tell, so it is taken out of the
    // machine directly.
    if (st == kNoSuchDevice)
        m.remove_pci_function(a);
    else if (st != 0) {
        char text[64];
        std::snprintf(text, sizeof(text), "removal failed with status 0x%08x", uint32_t(st));
        return fail(ERROR_GEN_FAILURE, text);
    }
#else
    m.remove_pci_function(a);
#endif
    return {0, 0, "instrument " + qor::machine::to_string(a) + " removed\n"};
}

Reply instrument(Machine& m, const MachineRequest& r, const std::vector<std::string>& strings) {
    // Checked before strings[0] is read and before the bus is narrowed to a byte: 0x101 would
    // otherwise address bus 1.
    if (strings.empty() || r.a > 0xFF) return fail(ERROR_INVALID_PARAMETER, "instrument BUS COMMAND [ARGUMENTS]");
    uint8_t bus = uint8_t(r.a);
    const std::string& op = strings[0];
    if (op == "remove") return remove_instrument(m, bus);
    std::ostringstream text, err;
    std::vector<std::string> args(strings.begin() + 1, strings.end());
    // An operation other than "show" and "window" goes to instrument_act by name, with the
    // remaining strings as its arguments.
    int rc = op == "show"     ? qor::machine::cli::instrument_show(m, bus, text, err)
             : op == "window" ? qor::machine::cli::instrument_window(m, bus, text, err)
                              : qor::machine::cli::instrument_act(m, bus, op, args, text, err);
    if (rc == 0) return {0, 0, text.str()};
    std::string why = err.str();
    const std::string prefix = "qor-machine: ";
    // The reply carries the bare reason: "qor-machine: bad value\n" becomes "bad value".
    if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return fail(ERROR_INVALID_PARAMETER, why);
}

// Runs one request on a machine that must exist. Numbers are range-checked before they are
// narrowed, so an oversized value is refused instead of being cut to a valid one.
Reply handle(Machine& m, uint32_t type, const MachineRequest& r, const std::vector<std::string>& strings) {
    Reply out;
    switch (type) {
    case kMsgMachineShow:
    case kMsgMachineBridges: {
        std::ostringstream text;
        int rc = type == kMsgMachineShow ? qor::machine::cli::show(m, text) : qor::machine::cli::bridges(m, text);
        out.data = text.str();
        // The text written so far is still sent along with the error.
        if (rc != 0) out.error = ERROR_NOT_SUPPORTED;
        return out;
    }
    case kMsgMachineShowJson: {
        std::ostringstream text;
        qor::machine::cli::show_json(m, text);
        out.data = text.str();
        return out;
    }
    case kMsgMachineExportPci: out.data = m.export_pci_dump(); return out;
    case kMsgMachineExportSmbios: {
        auto bytes = m.export_smbios_dump();
        // The dump is binary; the string keeps its length, so zero bytes survive.
        out.data.assign(bytes.begin(), bytes.end());
        return out;
    }
    case kMsgMachineSetBridge:
        if (!m.has_trigger_bridge()) return fail(ERROR_NOT_SUPPORTED, "this machine has no trigger bridge");
        if ((r.a != 0x1C && r.a != 0x1E) || r.b > 0xFFFF)
            return fail(ERROR_INVALID_PARAMETER, "the bridge registers are 0x1c and 0x1e, 16 bits each");
        m.set_bridge_register(uint8_t(r.a), uint16_t(r.b));
        return out;
    case kMsgMachineSetEeprom: {
        if (!m.has_eeprom()) return fail(ERROR_NOT_SUPPORTED, "this machine has no chassis EEPROM");
        if (r.a > 0xFF || r.b > 0xFF) return fail(ERROR_INVALID_PARAMETER, "EEPROM offsets and bytes are 0..255");
        auto image = m.eeprom_contents();
        image[r.a] = uint8_t(r.b);
        m.set_eeprom_contents(image);
        return out;
    }
    case kMsgMachineFaultInject: {
        // Exactly one string must name the kind; none or several get the same answer as an unknown
        // name.
        auto kind = strings.size() == 1 ? qor::machine::smbus_fault_kind(strings[0]) : std::nullopt;
        if (!kind) return fail(ERROR_INVALID_PARAMETER, "unknown fault");
        if (r.a != kMachineAnyAddress && r.a > 0x7F) return fail(ERROR_INVALID_PARAMETER, "addresses are 7-bit");
        // A fault armed where no device answers would never fire: the test it serves would pass
        // for the wrong reason.
        if (r.a != kMachineAnyAddress && !smbus_device_at(m, r.a))
            return fail(ERROR_INVALID_PARAMETER, "no SMBus device at 7-bit address " + hex2(r.a) + devices_on_bus(m));
        if (r.c > 0xFF) return fail(ERROR_INVALID_PARAMETER, "a block count is one byte");
        qor::machine::SmbusFault f;
        f.kind = *kind;
        // For kMachineAnyAddress the field keeps its default, and both address checks above are
        // skipped.
        if (r.a != kMachineAnyAddress) f.address = uint8_t(r.a);
        f.count = r.b;
        f.block_count = uint8_t(r.c);
        m.inject_smbus_fault(f);
        return out;
    }
    case kMsgMachineFaultClear: m.clear_smbus_faults(); return out;
    case kMsgMachineRemove:
        // Zero means removed; a nonzero code is passed to the client unchanged.
        if (uint32_t e = pnp_remove(r.a, r.b, r.c))
            return fail(e, e == ERROR_FILE_NOT_FOUND ? "no such PCI function" : "removal failed");
        return out;
    case kMsgMachinePower:
        if (r.a != 1 && r.a != 4) return fail(ERROR_INVALID_PARAMETER, "power states: 4 (sleep) and 1 (wake)");
        if (uint32_t e = pnp_power(r.a)) return fail(e, "a device refused the power change");
        return out;
    case kMsgMachineInstrument: return instrument(m, r, strings);
    case kMsgMachinePortRead:
    case kMsgMachinePortWrite:
        if (r.a > 0xFFFF || (r.b != 1 && r.b != 2 && r.b != 4))
            return fail(ERROR_INVALID_PARAMETER, "ports are 0..0xffff, widths 1, 2 or 4");
        if (type == kMsgMachinePortRead)
            out.value = m.port_read(uint16_t(r.a), r.b);
        else
            m.port_write(uint16_t(r.a), r.b, r.c);
        return out;
    }
    // Reached by a type inside the range serve accepts that has no case above.
    return fail(ERROR_INVALID_FUNCTION, "unknown machine request");
}

// Serves one connection until the peer closes it, a reply cannot be sent or a message of another
// kind arrives; conn closes the descriptor on return.
void serve(qor::base::UniqueFd conn, const qor::kernel::ClientIdentity& who) {
    const int fd = conn.get();
    Frame frame;
    while (recv_frame(fd, frame)) {
        // The upper bound is exclusive: a client may not send kMsgMachineReply itself.
        if (frame.type < kMsgMachineShow || frame.type >= kMsgMachineReply) {
            logf("pid %u sent message 0x%x on a machine connection; dropped", who.pid, frame.type);
            break;
        }
        Reply reply;
        MachineRequest req{};
        std::vector<std::string> strings;
        std::shared_ptr<Machine> m;
        std::string load_error;
        {
            // The lock covers only the two copies, so a slow request holds up neither other
            // connections nor detach_machine.
            std::lock_guard lock(g_lock);
            m = g_machine;
            load_error = g_load_error;
        }
        // An exception leaving the thread would end the whole process. Here it becomes an error
        // reply, and the connection goes on to the next request.
        try {
            if (!unpack_with_strings(frame.payload, req, strings))
                reply = fail(ERROR_INVALID_PARAMETER, "malformed machine request");
            else if (!m)
                reply = fail(ERROR_NOT_READY, load_error.empty() ? "this root has no machine" : load_error);
            else
                reply = handle(*m, frame.type, req, strings);
        } catch (const std::exception& e) {
            reply = fail(ERROR_NOT_ENOUGH_MEMORY, e.what());
        }
        // The payload is the fixed header followed directly by the raw data, without a terminator;
        // its length follows from the frame's size.
        std::vector<uint8_t> payload(sizeof(MachineReply) + reply.data.size());
        MachineReply head{reply.error, reply.value};
        std::memcpy(payload.data(), &head, sizeof(head));
        std::memcpy(payload.data() + sizeof(head), reply.data.data(), reply.data.size());
        if (!send_frame(fd, kMsgMachineReply, payload.data(), uint32_t(payload.size()))) break;
    }
}

}  // namespace

bool attach_machine(const std::string& root, std::string* error) {
    std::string path = root + "/machine.json";
    std::shared_ptr<Machine> m;
    std::string why;
    // A missing file is no error: m stays null, why stays empty and the function returns true.
    if (::access(path.c_str(), F_OK) == 0) {
        m = Machine::load_file(path, &why);
        if (!m) why = path + ": " + (why.empty() ? "does not load" : why);
    }
    if (m) {
        // Device busy times and driver stalls must agree, however fast the kernel clock runs.
        m->set_clock([] { return qor::base::clock::now_ns(); });
#ifdef QORSYS_WITH_KERNEL
        // The kernel host gets a plain pointer, so g_machine must keep the machine alive until
        // detach_machine clears it.
        qor::kernel::set_hardware(m.get());
#endif
    }
    {
        // Published before the server is registered, so the first connection already finds the
        // machine or the load error.
        std::lock_guard lock(g_lock);
        g_machine = m;
        g_load_error = why;
    }
    // Registered even without a machine: clients then get a reply with the reason instead of a
    // refused connection.
    set_machine_server(serve);
    if (m) logf("machine %s attached", m->name().c_str());
    if (!why.empty() && error) *error = why;
    return why.empty();
}

void detach_machine() {
#ifdef QORSYS_WITH_KERNEL
    // Must come before the reset below, which may destroy the machine the kernel host points to.
    qor::kernel::set_hardware(nullptr);
#endif
    std::lock_guard lock(g_lock);
    g_machine.reset();
}

}  // namespace qor::sys
