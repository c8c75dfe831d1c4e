// Power requests: logged, two system states acted on, always passed down, never completed here.
#include "qorpxi.h"

namespace {

// Writes a log entry for a power request and, when the system is set to S3 or S0, quiets or rearms
// the instrument before the lower driver gets the request. QORPXI_Power calls log_request first,
// which picks the text by minor function and takes names from these tables. They are indexed by
// the numeric value of the system's enumerations, so their entries must keep that order. Queries
// and device-state requests are only logged and forwarded.
const char* const kSystemStates[] = {"PowerSystemUnspecified", "PowerSystemWorking",   "PowerSystemSleeping1",
                                     "PowerSystemSleeping2",   "PowerSystemSleeping3", "PowerSystemHibernate",
                                     "PowerSystemShutdown",    "PowerSystemMaximum"};
const char* const kDeviceStates[] = {"PowerDeviceUnspecified", "PowerDeviceD0", "PowerDeviceD1",
                                     "PowerDeviceD2",          "PowerDeviceD3", "PowerDeviceMaximum"};
const char* const kActions[] = {"PowerActionNone",        "PowerActionReserved", "PowerActionSleep",
                                "PowerActionHibernate",   "PowerActionShutdown", "PowerActionShutdownReset",
                                "PowerActionShutdownOff", "PowerActionWarmEject"};
const char kUnknown[] = "(unknown)";

// N comes from the table itself, so the bound follows its size. With the 8 entries of kActions, 7
// gives "PowerActionWarmEject" and 8 gives "(unknown)"; a negative value turns into a large ULONG
// and is also unknown.
template <size_t N>
const char* name_in(const char* const (&table)[N], ULONG value) {
    return value < N ? table[value] : kUnknown;
}

const char* type_name(POWER_STATE_TYPE type) {
    return type == SystemPowerState ? "SystemPowerState" : type == DevicePowerState ? "DevicePowerState" : kUnknown;
}

// POWER_STATE is a union, so the type must pick the member: 4 reads as PowerSystemSleeping3 for a
// system request but as PowerDeviceD3 for a device one.
const char* state_name(POWER_STATE_TYPE type, POWER_STATE state) {
    if (type == SystemPowerState) return name_in(kSystemStates, ULONG(state.SystemState));
    if (type == DevicePowerState) return name_in(kDeviceStates, ULONG(state.DeviceState));
    return kUnknown;
}

void log_request(PDEVICE_EXTENSION ext, PIO_STACK_LOCATION loc) {
    int slot = int(ext->slot);
    const auto& p = loc->Parameters.Power;
    switch (loc->MinorFunction) {
    case IRP_MN_WAIT_WAKE: log_text(QORPXI_MSG_INFO_TEXT, ext, "Slot %d: WAIT_WAKE", slot); break;
    case IRP_MN_POWER_SEQUENCE: log_text(QORPXI_MSG_INFO_TEXT, ext, "Slot %d: POWER_SEQUENCE", slot); break;
    case IRP_MN_SET_POWER:
        log_text(QORPXI_MSG_INFO_TEXT, ext, "Slot %d: SET_POWER, type %s state %s action %s", slot, type_name(p.Type),
                 state_name(p.Type, p.State), name_in(kActions, ULONG(p.ShutdownType)));
        break;
    case IRP_MN_QUERY_POWER:
        log_text(QORPXI_MSG_INFO_TEXT, ext, "Slot %d: QUERY_POWER, type %s state %s action %s", slot, type_name(p.Type),
                 state_name(p.Type, p.State), name_in(kActions, ULONG(p.ShutdownType)));
        break;
    default:
        log_text(QORPXI_MSG_INFO_TEXT, ext, "Slot %d: Unrecognized POWER irp minor function %x", slot,
                 unsigned(loc->MinorFunction));
        break;
    }
}

}  // namespace

// Logs the request; entering S3 cancels the message, event and stream channels' requests after a
// stream reset, drops what was stored or waiting to be sent, and turns interrupts off, returning to S0 turns them on;
// then passes it down.
NTSTATUS NTAPI QORPXI_Power(PDEVICE_OBJECT fdo, PIRP irp) {
    auto ext = static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    log_request(ext, loc);
    if (loc->MinorFunction == IRP_MN_SET_POWER && loc->Parameters.Power.Type == SystemPowerState) {
        SYSTEM_POWER_STATE state = loc->Parameters.Power.State.SystemState;
        if (state == PowerSystemSleeping3) {
            cancel_channels(ext);
            // The extension starts zero-filled, so control is null if the request comes before the
            // registers were ever mapped; the write is skipped then.
            if (ext->control) WRITE_REGISTER_ULONG(ext->control + QORPXI_REG_INTERRUPT, QORPXI_INTERRUPTS_OFF);
            KeSetEvent(&ext->wake, QORPXI_WAKE_DEVICE, FALSE);
        } else if (state == PowerSystemWorking) {
            if (ext->control) WRITE_REGISTER_ULONG(ext->control + QORPXI_REG_INTERRUPT, QORPXI_INTERRUPTS_ON);
        }
    }
    // From Vista on, power requests go down through IoCallDriver like others. Earlier systems need
    // PoCallDriver, and PoStartNextPowerIrp must run while the current stack location is still
    // this driver's, hence before the skip.
    if (RtlIsNtDdiVersionAvailable(NTDDI_VISTA)) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}
