// The I/O controls, on any channel's handle: information controls, one-register controls and
// mapping the registers window into the caller. Each handler returns its status and the bytes it
// returns; the dispatch routine completes the request, at once in the caller's thread. Failures
// return 0 bytes.
#include "ioctl_rules.h"
#include "qorpxi.h"

namespace {

PDEVICE_EXTENSION ext_of(PDEVICE_OBJECT dev) { return static_cast<PDEVICE_EXTENSION>(dev->DeviceExtension); }

ULONG_PTR at_most(ULONG_PTR bytes, ULONG buffer) { return bytes < buffer ? bytes : buffer; }

// The buffer lengths against the control's rules (ioctl_rules.h); a broken rule is printed,
// logged and refused with STATUS_INVALID_PARAMETER.
NTSTATUS check_lengths(PDEVICE_EXTENSION ext, PIRP irp) {
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    const qorpxi::LengthRule* rule = qorpxi::broken_length_rule(
        loc->Parameters.DeviceIoControl.IoControlCode, IoIs32bitProcess(irp) != FALSE,
        loc->Parameters.DeviceIoControl.InputBufferLength, loc->Parameters.DeviceIoControl.OutputBufferLength);
    if (!rule) return STATUS_SUCCESS;
    int given = int(rule->input ? loc->Parameters.DeviceIoControl.InputBufferLength
                                : loc->Parameters.DeviceIoControl.OutputBufferLength);
    int need = int(qorpxi::rule_length(*rule, IoIs32bitProcess(irp) != FALSE));
    QORPXI_PRINT(rule->routine, "%s (%d) is not %d", rule->what, given, need);
    QORPXI_LOG(QORPXI_MSG_ERROR_TEXT, ext, rule->routine, "%s (%d) is not %d%s", rule->what, given, need,
               rule->log_newline ? "\n" : "");
    return STATUS_INVALID_PARAMETER;
}

// Refuses a register control whose register is not wholly inside the window.
bool register_refused(PDEVICE_EXTENSION ext, const char* routine, ULONG offset) {
    if (qorpxi::register_fits(offset, ext->window_length)) return false;
    QORPXI_PRINT(routine, "register offset %u outside the window of %u bytes", unsigned(offset),
                 unsigned(ext->window_length));
    QORPXI_LOG(QORPXI_MSG_ERROR_TEXT, ext, routine, "register offset %u outside the window of %u bytes",
               unsigned(offset), unsigned(ext->window_length));
    return true;
}

NTSTATUS IoctlReadRegister(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    const char* routine = "IoctlReadRegister";
    NTSTATUS st = check_lengths(ext, irp);
    if (!NT_SUCCESS(st)) return st;
    if (!ext->window_present) {
        QORPXI_PRINT(routine, "read register IOCTL not supported");
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: read register IOCTL not supported", routine);
        return STATUS_INVALID_PARAMETER;
    }
    QORPXI_REGISTER_ACCESS access;
    RtlCopyMemory(&access, irp->AssociatedIrp.SystemBuffer, sizeof(access));
    if (register_refused(ext, routine, access.offset)) return STATUS_INVALID_PARAMETER;
    access.value = READ_REGISTER_ULONG(ext->window + access.offset / 4);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &access, sizeof(access));
    bytes = sizeof(access);
    return STATUS_SUCCESS;
}

// Returns the request's own 8 bytes, but never more than the caller's output buffer holds.
NTSTATUS IoctlWriteRegister(PDEVICE_EXTENSION ext, PIRP irp, ULONG out_len, ULONG_PTR& bytes) {
    const char* routine = "IoctlWriteRegister";
    NTSTATUS st = check_lengths(ext, irp);
    if (!NT_SUCCESS(st)) return st;
    if (!ext->window_present) {
        QORPXI_PRINT(routine, "write register IOCTL not supported");
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: write register IOCTL not supported", routine);
        return STATUS_INVALID_PARAMETER;
    }
    QORPXI_REGISTER_ACCESS access;
    RtlCopyMemory(&access, irp->AssociatedIrp.SystemBuffer, sizeof(access));
    if (register_refused(ext, routine, access.offset)) return STATUS_INVALID_PARAMETER;
    WRITE_REGISTER_ULONG(ext->window + access.offset / 4, access.value);
    KeMemoryBarrier();
    bytes = at_most(sizeof(access), out_len);
    return STATUS_SUCCESS;
}

// Maps the window into the calling process, once per instrument; the mapping belongs to that
// process and to the handle that asked.
NTSTATUS IoctlMapBar(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    const char* routine = "IoctlMapBar";
    const bool wow64 = IoIs32bitProcess(irp);
    if (wow64)
        QORPXI_PRINT(routine, "Mapping BAR for 32-bit process in 64-bit driver");
    else
        QORPXI_PRINT(routine, "Mapping BAR for 64-bit process");
    NTSTATUS st = check_lengths(ext, irp);
    if (!NT_SUCCESS(st)) return st;
    if (!ext->window_present) {
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: map registers bar IOCTL not supported", routine);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (ext->user_mdl || ext->user_address) {
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: cannot map registers bar (already mapped)", routine);
        return STATUS_INVALID_DEVICE_STATE;
    }
    PMDL mdl = IoAllocateMdl(const_cast<ULONG*>(ext->window), ext->window_length, FALSE, FALSE, nullptr);
    if (!mdl) {
        QORPXI_PRINT(routine, "Bad MDL allocation");
        QORPXI_LOG(QORPXI_MSG_ERROR_TEXT, ext, routine, "Failed to map registers bar (MDL allocation)");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(mdl);
    // No bug check on failure: a refused mapping comes back as no address.
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
    if (!user) {
        IoFreeMdl(mdl);
        QORPXI_PRINT(routine, "Bad mapping (MmMapLockedPagesSpecifyCache)");
        QORPXI_LOG(QORPXI_MSG_ERROR_TEXT, ext, routine, "Failed to map registers bar (bad mapping)");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ext->user_mdl = mdl;
    ext->user_address = user;
    ext->user_process = PsGetCurrentProcessId();
    ext->user_file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    if (wow64) {
        QORPXI_MAPPING32 m = {ULONG(reinterpret_cast<ULONG_PTR>(user)), ext->window_length};
        RtlCopyMemory(out, &m, sizeof(m));
    } else {
        // Bytes 12 to 15 stay as the caller had them.
        QORPXI_MAPPING64 m;
        RtlCopyMemory(&m, out, sizeof(m));
        m.address = reinterpret_cast<ULONG_PTR>(user);
        m.length = ext->window_length;
        RtlCopyMemory(out, &m, sizeof(m));
    }
    QORPXI_PRINT(routine, "Mapped registers BAR. Virtual Address = %p", user);
    QORPXI_LOG(QORPXI_MSG_INFO_TEXT, ext, routine, "Mapped registers BAR. Virtual Address = %p", user);
    bytes = wow64 ? sizeof(QORPXI_MAPPING32) : sizeof(QORPXI_MAPPING64);
    return STATUS_SUCCESS;
}

// Unmaps the window from the process that mapped it, always at the address kept at mapping time.
// Another process is refused with STATUS_ACCESS_DENIED and the mapping stays.
NTSTATUS IoctlUnmapBar(PDEVICE_EXTENSION ext, PIRP irp, ULONG out_len, ULONG_PTR& bytes) {
    const char* routine = "IoctlUnmapBar";
    const bool wow64 = IoIs32bitProcess(irp);
    ULONG need = wow64 ? 4 : 8;
    if (wow64)
        QORPXI_PRINT(routine, "Unmapping BAR for 32-bit process in 64-bit driver");
    else
        QORPXI_PRINT(routine, "Unmapping BAR for 64-bit process");
    NTSTATUS st = check_lengths(ext, irp);
    if (!NT_SUCCESS(st)) return st;
    if (!ext->window_present) {
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: unmap registers bar IOCTL not supported", routine);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!ext->user_mdl || !ext->user_address) {
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: unmap registers bar IOCTL requires mapping it first", routine);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (PsGetCurrentProcessId() != ext->user_process) {
        QORPXI_PRINT(routine, "registers BAR is mapped by another process");
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: registers bar is mapped by another process", routine);
        return STATUS_ACCESS_DENIED;
    }
    PVOID given;
    if (wow64) {
        LONG narrow;
        RtlCopyMemory(&narrow, irp->AssociatedIrp.SystemBuffer, sizeof(narrow));
        given = reinterpret_cast<PVOID>(LONG_PTR(narrow));
        QORPXI_PRINT(routine, "32-bit VA = %p, unmapping 64-bit VA = %p", given, given);
    } else {
        ULONG64 wide;
        RtlCopyMemory(&wide, irp->AssociatedIrp.SystemBuffer, sizeof(wide));
        given = reinterpret_cast<PVOID>(ULONG_PTR(wide));
    }
    if (given != ext->user_address) {
        QORPXI_PRINT(routine, "Unmapping registers BAR. Saved VA = %p, IOCTL VA = %p (will use saved addr)",
                     ext->user_address, given);
        QORPXI_LOG(QORPXI_MSG_INFO_TEXT, ext, routine,
                   "Unmapping registers BAR. Saved VA = %p, IOCTL VA = %p (will use saved addr)", ext->user_address,
                   given);
    }
    QORPXI_PRINT(routine, "Unmapping registers BAR. Virtual Address = %p", ext->user_address);
    QORPXI_LOG(QORPXI_MSG_INFO_TEXT, ext, routine, "Unmapping registers BAR. Virtual Address = %p", ext->user_address);
    unmap_registers(ext);
    QORPXI_PRINT(routine, "Unmapped registers BAR success");
    QORPXI_LOG(QORPXI_MSG_INFO_TEXT, ext, routine, "Unmapped registers BAR success");
    bytes = at_most(need, out_len);
    return STATUS_SUCCESS;
}

// One control: its status, and in `bytes` what it returns.
NTSTATUS device_control(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    const char* routine = "QORPXI_DeviceControl";
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    ULONG out_len = loc->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_QORPXI_GET_MESSAGE_SIZE: {
        NTSTATUS st = check_lengths(ext, irp);
        if (!NT_SUCCESS(st)) return st;
        RtlCopyMemory(buffer, &ext->message_size, sizeof(ULONG));
        bytes = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    case IOCTL_QORPXI_GET_BUS_INFO: {
        NTSTATUS st = check_lengths(ext, irp);
        if (!NT_SUCCESS(st)) return st;
        QORPXI_BUS_INFO info = {ext->bus, ext->slot, 1, 1};
        RtlCopyMemory(buffer, &info, sizeof(info));
        bytes = sizeof(info);
        return STATUS_SUCCESS;
    }
    case IOCTL_QORPXI_GET_REGISTER_INFO: {
        NTSTATUS st = check_lengths(ext, irp);
        if (!NT_SUCCESS(st)) return st;
        // Bytes 1 to 3 stay as the caller had them.
        QORPXI_REGISTER_INFO info;
        RtlCopyMemory(&info, buffer, sizeof(info));
        info.present = ext->window_present ? 1 : 0;
        info.length = ext->window_present ? ext->window_length : 0;
        info.physical = ext->window_present ? ULONG64(ext->window_start.QuadPart) : 0;
        RtlCopyMemory(buffer, &info, sizeof(info));
        bytes = sizeof(info);
        return STATUS_SUCCESS;
    }
    case IOCTL_QORPXI_READ_REGISTER: return IoctlReadRegister(ext, irp, bytes);
    case IOCTL_QORPXI_WRITE_REGISTER: return IoctlWriteRegister(ext, irp, out_len, bytes);
    case IOCTL_QORPXI_MAP_BAR: return IoctlMapBar(ext, irp, bytes);
    case IOCTL_QORPXI_UNMAP_BAR: return IoctlUnmapBar(ext, irp, out_len, bytes);
    default:
        QORPXI_PRINT(routine, "Unknown device request: %08x", unsigned(code));
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: Unknown device request: %08x", routine, unsigned(code));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

// Every control completes here, at once, with its handler's status and bytes.
NTSTATUS NTAPI QORPXI_DeviceControl(PDEVICE_OBJECT fdo, PIRP irp) {
    ULONG_PTR bytes = 0;
    NTSTATUS st = device_control(ext_of(fdo), irp, bytes);
    return complete_request(irp, st, NT_SUCCESS(st) ? bytes : 0);
}
