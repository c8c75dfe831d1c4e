// The requests a handle sends: create, close and cleanup, and reads and writes routed to their
// channel by the code the create kept in the file object. A request answered at once completes
// here, once; a queued one completes where its channel ends it.
#include "qorpxi.h"

namespace {

// File names at open, in the order they are compared, and the channel each selects.
struct ChannelName {
    const char16_t* name;
    ULONG_PTR code;
};
const ChannelName kChannelNames[] = {{u"\\Message", QORPXI_CHANNEL_MESSAGE},
                                     {u"\\Stream", QORPXI_CHANNEL_STREAM},
                                     {u"\\Event", QORPXI_CHANNEL_EVENT},
                                     {u"\\Registers", QORPXI_CHANNEL_REGISTERS}};

PDEVICE_EXTENSION ext_of(PDEVICE_OBJECT dev) { return static_cast<PDEVICE_EXTENSION>(dev->DeviceExtension); }

ULONG_PTR channel_of(PIRP irp) {
    return reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
}

// A read or write on channel 0 (the FDO opened by its device name) or an unknown code.
NTSTATUS not_a_channel(PDEVICE_EXTENSION ext, PIRP irp, const char* routine, int line) {
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    log_event(STATUS_NOT_IMPLEMENTED, ext->fdo, irp);
    DbgPrint("QORPXI %s:%d: returning status %08x\n", routine, line, unsigned(STATUS_NOT_IMPLEMENTED));
    return STATUS_NOT_IMPLEMENTED;
}

// A registers transfer on an instrument without a registers window.
NTSTATUS no_window(PDEVICE_EXTENSION ext, const char* routine, const char* what) {
    QORPXI_PRINT(routine, "%s registers not supported", what);
    log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: %s registers not supported", routine, what);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS route_read(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    switch (channel_of(irp)) {
    case QORPXI_CHANNEL_REGISTERS:
        return ext->window_present ? directregs_read(ext, irp, bytes) : no_window(ext, "QORPXI_Read", "read");
    case QORPXI_CHANNEL_MESSAGE: return message_read(ext, irp, bytes);
    case QORPXI_CHANNEL_EVENT: return event_read(ext, irp, bytes);
    case QORPXI_CHANNEL_STREAM: return stream_read(ext, irp);
    default: return not_a_channel(ext, irp, "QORPXI_Read", 979);
    }
}

NTSTATUS route_write(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    switch (channel_of(irp)) {
    case QORPXI_CHANNEL_REGISTERS:
        return ext->window_present ? directregs_write(ext, irp, bytes) : no_window(ext, "QORPXI_Write", "write");
    case QORPXI_CHANNEL_MESSAGE: return message_write(ext, irp);
    case QORPXI_CHANNEL_EVENT: return event_write(ext);
    case QORPXI_CHANNEL_STREAM: return stream_write(ext, irp);
    default: return not_a_channel(ext, irp, "QORPXI_Write", 1064);
    }
}

// Completes what its channel answered at once; a pending request is the channel's now.
NTSTATUS finish(PIRP irp, NTSTATUS st, ULONG_PTR bytes) {
    if (st == STATUS_PENDING) return st;
    return complete_request(irp, st, NT_SUCCESS(st) ? bytes : 0);
}

}  // namespace

// Selects the channel by the file name (case-sensitive); an unknown name opens channel 0. Never
// fails.
NTSTATUS NTAPI QORPXI_Create(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    ULONG_PTR code = QORPXI_CHANNEL_NONE;
    for (const ChannelName& c : kChannelNames) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(c.name));
        if (RtlEqualUnicodeString(&file->FileName, &name, FALSE)) {
            code = c.code;
            break;
        }
    }
    file->FsContext = reinterpret_cast<PVOID>(code);
    return complete_request(irp, STATUS_SUCCESS, 0);
}

// Always succeeds.
NTSTATUS NTAPI QORPXI_Close(PDEVICE_OBJECT fdo, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    QORPXI_PRINT("QORPXI_Close", "\"%wZ\" PXI slot %d", &file->FileName, int(ext_of(fdo)->slot));
    return complete_request(irp, STATUS_SUCCESS, 0);
}

// Cleans the handle's channel (for message, event and stream: every handle's queued requests on
// that channel), then succeeds with 0 bytes.
NTSTATUS NTAPI QORPXI_Cleanup(PDEVICE_OBJECT fdo, PIRP irp) {
    PDEVICE_EXTENSION ext = ext_of(fdo);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    switch (reinterpret_cast<ULONG_PTR>(file->FsContext)) {
    case QORPXI_CHANNEL_MESSAGE: clean_message(ext); break;
    case QORPXI_CHANNEL_EVENT: clean_event(ext); break;
    case QORPXI_CHANNEL_STREAM: clean_stream(ext); break;
    case QORPXI_CHANNEL_REGISTERS: clean_registers(ext, file); break;
    default: break;
    }
    return complete_request(irp, STATUS_SUCCESS, 0);
}

// Registers channel: the window's registers (or not supported without one). Message, event and
// stream: their channel's read. Anything else: STATUS_NOT_IMPLEMENTED, logged.
NTSTATUS NTAPI QORPXI_Read(PDEVICE_OBJECT fdo, PIRP irp) {
    ULONG_PTR bytes = 0;
    NTSTATUS st = route_read(ext_of(fdo), irp, bytes);
    return finish(irp, st, bytes);
}

// As QORPXI_Read, for writes.
NTSTATUS NTAPI QORPXI_Write(PDEVICE_OBJECT fdo, PIRP irp) {
    ULONG_PTR bytes = 0;
    NTSTATUS st = route_write(ext_of(fdo), irp, bytes);
    return finish(irp, st, bytes);
}

void cancel_channels(PDEVICE_EXTENSION ext) {
    reset_stream(ext);
    clean_message(ext);
    clean_event(ext);
    clean_stream(ext);
    drop_outgoing_controls(ext);
}
