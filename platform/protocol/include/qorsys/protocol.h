// The one schema of requests and replies between processes and qorsys. Every connection starts
// with a Hello frame naming what the connection is for; qorsys hands it to the part that serves
// that kind. Payloads are the packed structures below, followed where noted by text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qorsys/protocol_device.h"

namespace qor::sys {

enum class ConnKind : uint32_t {
    Scm = 1,                // service control manager client calls (OpenSCManagerA ...)
    ServiceDispatcher = 2,  // a service process's StartServiceCtrlDispatcherA
    Device = 3,             // one user-mode device handle (CreateFileA on a device)
    Machine = 4,            // qor-machine: look at and poke the simulated machine
    Control = 5,            // qorsys itself (shutdown, status)
    Pnp = 6,                // SetupAPI and the configuration manager (qorsys/protocol_pnp.h)
};

// Every connection kind owns one block of 0x100 message numbers, the kind's number times 0x100
// (requests in the lower half, what qorsys sends in the upper), so a stray frame is never mistaken
// for another kind's message. The static_asserts below keep each message inside its block.
constexpr uint32_t msg_block(ConnKind kind) { return uint32_t(kind) << 8; }
constexpr bool in_block(uint32_t msg, ConnKind kind) { return (msg & ~0xFFu) == msg_block(kind); }

enum MsgType : uint32_t {
    kMsgHello = 1,

    // Scm: one ScmRequest (+ strings) in, one ScmReply out, in order.
    kMsgScmOpenManager = 0x100,  // access
    kMsgScmCreateService,        // handle (manager), access, service_type, start_type,
                                 // error_control; strings: name, display name, image path
    kMsgScmOpenService,          // handle (manager), access; strings: name
    kMsgScmDeleteService,        // handle
    kMsgScmStartService,         // handle; strings: the arguments
    kMsgScmControlService,       // handle, control
    kMsgScmQueryStatus,          // handle
    kMsgScmCloseHandle,          // handle
    kMsgScmReply = 0x180,

    // ServiceDispatcher. The service process speaks first (Attach); afterwards qorsys pushes
    // starts and controls, the process pushes status reports and control results.
    kMsgDispatcherAttach = 0x200,  // -> qorsys. DispatcherAttach; strings: the table's names
    kMsgDispatcherAttachReply,     // <- qorsys. ErrorReply
    kMsgServiceStart,              // <- qorsys. ServiceStart; strings: name, then arguments
    kMsgServiceStatusReport,       // -> qorsys. StatusReport; strings: name
    kMsgServiceStatusAck,          // <- qorsys. StatusAck
    kMsgServiceControl,            // <- qorsys. ServiceControl; strings: name
    kMsgServiceControlDone,        // -> qorsys. ErrorReply: the handler's result

    // Control.
    kMsgControlPing = 0x500,  // -> qorsys, no payload; reply ControlReply
    kMsgControlShutdown,      // -> qorsys, no payload; reply ControlReply once everything stopped
    kMsgControlReply,
    kMsgControlProcessGone,  // -> qorsys, uint32 pid of a dead process; reply ControlReply once no
                             // device request of that process is in flight any more

    // Machine: one MachineRequest (+ strings) in, one MachineReply (+ data) out, in order. Replies
    // to a root whose machine did not load carry ERROR_NOT_READY and the reason as data.
    kMsgMachineShow = 0x400,  // data: what `qor-machine show` prints
    kMsgMachineBridges,       // data: the bridge registers and the picture of the segments
    kMsgMachineExportPci,     // data: configuration space as `lspci -F` reads it
    kMsgMachineExportSmbios,  // data: SMBIOS as `dmidecode --from-dump` reads it
    kMsgMachineSetBridge,     // a = register (0x1C or 0x1E), b = value
    kMsgMachineSetEeprom,     // a = offset, b = byte
    kMsgMachineFaultInject,   // a = address (7-bit) or kMachineAnyAddress, b = count (0: until
                              // cleared), c = block count; strings: the fault's name ("no_ack", ...)
    kMsgMachineFaultClear,    // every armed fault
    kMsgMachinePortRead,      // a = port, b = width (1, 2, 4); reply value
    kMsgMachinePortWrite,     // a = port, b = width, c = value
    kMsgMachineRemove,        // a = bus, b = device, c = function: the card is pulled (PnP removal)
    kMsgMachinePower,         // a = system power state: 4 sleep (S3), 1 wake
    kMsgMachineShowJson,      // data: what `qor-machine show --json` prints
    // a = PCI bus of an instrument; strings: the command ("show", "window", "message", "event",
    // "mute", "slow", "short", "remove") and its arguments; data: the text it prints.
    kMsgMachineInstrument = 0x440,
    kMsgMachineReply = 0x480,
};

static_assert(in_block(kMsgScmOpenManager, ConnKind::Scm) && in_block(kMsgScmCloseHandle, ConnKind::Scm) &&
              in_block(kMsgScmReply, ConnKind::Scm));
static_assert(in_block(kMsgDispatcherAttach, ConnKind::ServiceDispatcher) &&
              in_block(kMsgServiceControlDone, ConnKind::ServiceDispatcher));
static_assert(in_block(kMsgControlPing, ConnKind::Control) && in_block(kMsgControlProcessGone, ConnKind::Control));
static_assert(in_block(kMsgMachineShow, ConnKind::Machine) && in_block(kMsgMachineShowJson, ConnKind::Machine) &&
              in_block(kMsgMachineInstrument, ConnKind::Machine) && in_block(kMsgMachineReply, ConnKind::Machine));
static_assert(kMsgMachineShowJson < kMsgMachineInstrument && kMsgMachineInstrument < kMsgMachineReply);
static_assert(in_block(kMsgDevOpen, ConnKind::Device) && in_block(kMsgDevRead, ConnKind::Device) &&
              in_block(kMsgDevWrite, ConnKind::Device) && in_block(kMsgDevIoctl, ConnKind::Device) &&
              in_block(kMsgDevMapped, ConnKind::Device) && in_block(kMsgDevReply, ConnKind::Device) &&
              in_block(kMsgDevMapView, ConnKind::Device) && in_block(kMsgDevUnmapView, ConnKind::Device) &&
              in_block(kMsgDevSegment, ConnKind::Device) && in_block(kMsgDevReplyInSegment, ConnKind::Device));

constexpr uint32_t kMachineAnyAddress = 0xFFFFFFFFu;

#pragma pack(push, 1)
struct Hello {
    uint32_t kind;  // ConnKind
    uint32_t pid;
    uint32_t tid;
    uint32_t bits;  // 32 or 64: the caller process's bitness
};

// SERVICE_STATUS as it crosses the socket, plus the process id of the service.
struct WireServiceStatus {
    uint32_t service_type;
    uint32_t current_state;
    uint32_t controls_accepted;
    uint32_t win32_exit_code;
    uint32_t service_specific_exit_code;
    uint32_t check_point;
    uint32_t wait_hint;
    uint32_t process_id;
};

struct ScmRequest {
    uint32_t handle;  // a handle number of this connection (0 for OpenManager)
    uint32_t access;
    uint32_t service_type;
    uint32_t start_type;
    uint32_t error_control;
    uint32_t control;
    uint32_t nstrings;  // zero-terminated strings that follow
};

struct ScmReply {
    uint32_t error;   // Win32 error, 0 on success
    uint32_t handle;  // the new handle number of OpenManager, CreateService, OpenService
    uint32_t has_status;
    WireServiceStatus status;
};

struct DispatcherAttach {
    uint32_t nstrings;  // the names of the service table
};

struct ErrorReply {
    uint32_t error;
};

struct ServiceStart {
    uint32_t nstrings;  // name + arguments
};

struct StatusReport {
    uint32_t seq;
    WireServiceStatus status;  // process_id is ignored: qorsys knows its peer
    uint32_t nstrings;         // 1: the service name
};

struct StatusAck {
    uint32_t seq;
    uint32_t error;
};

struct ServiceControl {
    uint32_t control;
    uint32_t nstrings;  // 1: the service name
};

struct MachineRequest {
    uint32_t a, b, c;
    uint32_t nstrings;
};

struct MachineReply {
    uint32_t error;  // Win32 error, 0 on success; data may say why
    uint32_t value;
    // data follows
};

struct ControlReply {
    uint32_t error;
    uint32_t ready;  // boot finished: auto-start services and boot drivers are up
    uint32_t pid;
};
#pragma pack(pop)

// Builds a payload: a fixed structure followed by zero-terminated strings.
template <class T>
std::vector<uint8_t> pack_with_strings(const T& head, const std::vector<std::string>& strings) {
    size_t size = sizeof(T);
    for (const auto& s : strings) size += s.size() + 1;
    std::vector<uint8_t> out(size);
    std::memcpy(out.data(), &head, sizeof(T));
    size_t at = sizeof(T);
    for (const auto& s : strings) {
        std::memcpy(out.data() + at, s.data(), s.size());
        at += s.size();
        out[at++] = 0;
    }
    return out;
}

// Reads a payload built by pack_with_strings: false when it is short, holds another count of
// strings than head.nstrings, or a string lacks its terminator. Strings never hold a NUL.
template <class T>
bool unpack_with_strings(const std::vector<uint8_t>& payload, T& head, std::vector<std::string>& strings) {
    if (payload.size() < sizeof(T)) return false;
    std::memcpy(&head, payload.data(), sizeof(T));
    strings.clear();
    // Every string takes at least its terminator: a larger count is a lie, not a reason to reserve.
    if (head.nstrings > payload.size() - sizeof(T)) return false;
    size_t at = sizeof(T);
    for (uint32_t i = 0; i < head.nstrings; ++i) {
        const void* nul = std::memchr(payload.data() + at, 0, payload.size() - at);
        if (!nul) return false;
        size_t end = size_t(static_cast<const uint8_t*>(nul) - payload.data());
        strings.emplace_back(reinterpret_cast<const char*>(payload.data() + at), end - at);
        at = end + 1;
    }
    return at == payload.size();
}

}  // namespace qor::sys
