// The registers channel and every I/O control: information controls, one-register controls,
// mapping the registers window into the caller, and reads and writes of whole registers at file
// positions. Everything completes at once in the caller's thread; failures return 0 bytes.
#include "qorpxi.h"

namespace {

// Serves I/O controls and register transfers, each checked first and then completed before its
// handler returns. QORPXI_DeviceControl dispatches the controls, while directregs_read and
// directregs_write handle transfers. Two kinds of helper must not be confused: register_refused
// and access_length_refused just report, leaving completion to the caller, whereas
// transfer_accepted and whole_registers complete the request themselves when they return false.
// The user_ fields of the extension are the shared state: IoctlMapBar sets them together and
// unmap_user clears them together, on an unmap control, handle cleanup or removal.
PDEVICE_EXTENSION ext_of(PDEVICE_OBJECT dev) { return static_cast<PDEVICE_EXTENSION>(dev->DeviceExtension); }

// Limits the byte count reported at completion, which tells the I/O manager how much to copy back.
// With 8 bytes to return, an output buffer of 4 gives 4 and one of 0 gives 0.
ULONG_PTR at_most(ULONG_PTR bytes, ULONG buffer) { return bytes < buffer ? bytes : buffer; }

// Releases the user mapping; the caller has checked that there is one.
void unmap_user(PDEVICE_EXTENSION ext) {
    // The mapping goes before its MDL, since the unmap call still needs the MDL that describes the
    // pages.
    MmUnmapLockedPages(ext->user_address, ext->user_mdl);
    IoFreeMdl(ext->user_mdl);
    // Clearing the fields marks the window as unmapped, so a later map control is accepted again
    // and a second cleanup finds nothing to release.
    ext->user_mdl = nullptr;
    ext->user_address = nullptr;
    ext->user_process = nullptr;
    ext->user_file = nullptr;
}

// Refuses a register control whose register is not wholly inside the window.
bool register_refused(PDEVICE_EXTENSION ext, const char* routine, ULONG offset) {
    // A true result means the refusal has been printed and logged, but the request is still open
    // and the caller has to complete it.
    if (qorpxi::register_fits(offset, ext->window_length)) return false;
    DbgPrint("QORPXI %s: register offset %u outside the window of %u bytes\n", routine, unsigned(offset),
             unsigned(ext->window_length));
    log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: register offset %u outside the window of %u bytes", routine,
             unsigned(offset), unsigned(ext->window_length));
    return true;
}

// Refuses a register control whose input or output ("input", "output") is not 8 bytes.
bool access_length_refused(PDEVICE_EXTENSION ext, const char* routine, const char* which, ULONG length) {
    // The length must match exactly; a larger buffer is refused as well. As with register_refused,
    // completing the request is left to the caller.
    if (length == sizeof(QORPXI_REGISTER_ACCESS)) return false;
    DbgPrint("QORPXI %s: %s buf len (%d) is not %d\n", routine, which, int(length), 8);
    log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: %s buf len (%d) is not %d", routine, which, int(length), 8);
    return true;
}

// Input and output share one system buffer, so both lengths have to be the full structure: the
// offset comes in and the same structure goes back with the value filled in.
NTSTATUS IoctlReadRegister(PDEVICE_EXTENSION ext, PIRP irp, ULONG in_len, ULONG out_len) {
    const char* routine = "IoctlReadRegister";
    // The output length is looked at after the input length has passed, so a request wrong in both
    // logs just the input.
    if (access_length_refused(ext, routine, "input", in_len) || access_length_refused(ext, routine, "output", out_len))
        return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    if (!ext->window_present) {
        DbgPrint("QORPXI %s: read register IOCTL not supported\n", routine);
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: read register IOCTL not supported", routine);
        return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    }
    QORPXI_REGISTER_ACCESS access;
    RtlCopyMemory(&access, irp->AssociatedIrp.SystemBuffer, sizeof(access));
    // The offset comes from the caller and has to pass this check before it is used to form a
    // hardware address.
    if (register_refused(ext, routine, access.offset)) return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    // The offset is in bytes while the window pointer counts 32-bit registers: offset 0x10 reads
    // register 4.
    access.value = READ_REGISTER_ULONG(ext->window + access.offset / 4);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &access, sizeof(access));
    return complete_request(irp, STATUS_SUCCESS, sizeof(access));
}

// Returns the request's own 8 bytes, but never more than the caller's output buffer holds.
NTSTATUS IoctlWriteRegister(PDEVICE_EXTENSION ext, PIRP irp, ULONG in_len, ULONG out_len) {
    const char* routine = "IoctlWriteRegister";
    // The output length is not checked here, unlike in the read control, because a write has
    // nothing new to return; it merely limits the count reported at the end.
    if (access_length_refused(ext, routine, "input", in_len)) return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    if (!ext->window_present) {
        DbgPrint("QORPXI %s: write register IOCTL not supported\n", routine);
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: write register IOCTL not supported", routine);
        return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    }
    QORPXI_REGISTER_ACCESS access;
    RtlCopyMemory(&access, irp->AssociatedIrp.SystemBuffer, sizeof(access));
    if (register_refused(ext, routine, access.offset)) return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    WRITE_REGISTER_ULONG(ext->window + access.offset / 4, access.value);
    // Keeps the register write ordered ahead of the completion that follows.
    KeMemoryBarrier();
    return complete_request(irp, STATUS_SUCCESS, at_most(sizeof(access), out_len));
}

// Maps the window into the calling process, once per instrument; the mapping belongs to that
// process and to the handle that asked.
NTSTATUS IoctlMapBar(PDEVICE_EXTENSION ext, PIRP irp, ULONG out_len) {
    const char* routine = "IoctlMapBar";
    const bool wow64 = IoIs32bitProcess(irp);
    // The reply holds a pointer, so its layout depends on the caller's bitness and not on the
    // driver's.
    ULONG need = wow64 ? sizeof(QORPXI_MAPPING32) : sizeof(QORPXI_MAPPING64);
    if (wow64)
        DbgPrint("QORPXI %s: Mapping BAR for 32-bit process in 64-bit driver\n", routine);
    else
        DbgPrint("QORPXI %s: Mapping BAR for 64-bit process\n", routine);
    if (out_len != need) {
        DbgPrint("QORPXI %s: Mapped bar info buf len (%d) is not %d\n", routine, int(out_len), int(need));
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: Mapped bar info buf len (%d) is not %d", routine, int(out_len),
                 int(need));
        return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // A missing window gives STATUS_INVALID_DEVICE_REQUEST for mapping and unmapping, but
    // STATUS_INVALID_PARAMETER for the one-register controls. Callers can tell these apart, so
    // keep the codes as they are.
    if (!ext->window_present) {
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: map registers bar IOCTL not supported", routine);
        return complete_request(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // One set of fields records the mapping, so a second request is refused even from the same
    // process; going on would overwrite the fields and lose the first mapping's address and MDL.
    if (ext->user_mdl || ext->user_address) {
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: cannot map registers bar (already mapped)", routine);
        return complete_request(irp, STATUS_INVALID_DEVICE_STATE, 0);
    }
    // The MDL is tied to no request, as the last argument is null. It therefore stays allocated
    // after this request completes, and this driver has to free it.
    PMDL mdl = IoAllocateMdl(const_cast<ULONG*>(ext->window), ext->window_length, FALSE, FALSE, nullptr);
    if (!mdl) {
        DbgPrint("QORPXI %s: Bad MDL allocation\n", routine);
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: Failed to map registers bar (MDL allocation)", routine);
        return complete_request(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // Fills in the page numbers of kernel addresses that are already resident. Nothing is locked
    // here, which is why unmap_user frees the MDL without unlocking pages.
    MmBuildMdlForNonPagedPool(mdl);
    // No bug check on failure: a refused mapping comes back as no address.
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
    if (!user) {
        IoFreeMdl(mdl);
        DbgPrint("QORPXI %s: Bad mapping (MmMapLockedPagesSpecifyCache)\n", routine);
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: Failed to map registers bar (bad mapping)", routine);
        return complete_request(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // The fields are set after the last step that can fail, so a failed attempt leaves no trace
    // and the caller may try again.
    ext->user_mdl = mdl;
    ext->user_address = user;
    // The control runs in the caller's thread, so the current process is the one whose address
    // space now holds the mapping. IoctlUnmapBar and clean_registers compare against this id.
    ext->user_process = PsGetCurrentProcessId();
    // Kept as an identity to compare with in clean_registers, so that closing some other handle
    // does not remove the mapping.
    ext->user_file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    if (wow64) {
        // A 32-bit process has its user addresses below 4 GB, so the narrowing loses nothing.
        QORPXI_MAPPING32 m = {ULONG(reinterpret_cast<ULONG_PTR>(user)), ext->window_length};
        RtlCopyMemory(out, &m, sizeof(m));
    } else {
        // Bytes 12 to 15 stay as the caller had them.
        QORPXI_MAPPING64 m;
        // Starting from the buffer's own bytes means the padding copied back holds no leftover
        // stack contents.
        RtlCopyMemory(&m, out, sizeof(m));
        m.address = reinterpret_cast<ULONG_PTR>(user);
        m.length = ext->window_length;
        RtlCopyMemory(out, &m, sizeof(m));
    }
    DbgPrint("QORPXI %s: Mapped registers BAR. Virtual Address = %p\n", routine, user);
    log_text(QORPXI_MSG_INFO_TEXT, ext, "QORPXI %s: Mapped registers BAR. Virtual Address = %p", routine, user);
    // The length check above made out_len equal to need, so the count fits the caller's buffer
    // exactly.
    return complete_request(irp, STATUS_SUCCESS, need);
}

// Unmaps the window from the process that mapped it, always at the address kept at mapping time.
// Another process is refused with STATUS_ACCESS_DENIED and the mapping stays.
NTSTATUS IoctlUnmapBar(PDEVICE_EXTENSION ext, PIRP irp, ULONG in_len, ULONG out_len) {
    const char* routine = "IoctlUnmapBar";
    const bool wow64 = IoIs32bitProcess(irp);
    // The input is one pointer of the calling process: 4 bytes from a 32-bit caller, 8 from a
    // 64-bit one.
    ULONG need = wow64 ? 4 : 8;
    if (wow64)
        DbgPrint("QORPXI %s: Unmapping BAR for 32-bit process in 64-bit driver\n", routine);
    else
        DbgPrint("QORPXI %s: Unmapping BAR for 64-bit process\n", routine);
    if (in_len != need) {
        DbgPrint("QORPXI %s: Unmap addr buf len (%d) is not %d\n", routine, int(in_len), int(need));
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: Unmap addr buf len (%d) is not %d", routine, int(in_len),
                 int(need));
        return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (!ext->window_present) {
        log_text(QORPXI_MSG_WARNING_TEXT, ext, "%s: unmap registers bar IOCTL not supported", routine);
        return complete_request(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if (!ext->user_mdl || !ext->user_address) {
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: unmap registers bar IOCTL requires mapping it first", routine);
        return complete_request(irp, STATUS_INVALID_DEVICE_STATE, 0);
    }
    // A user address means something in one address space only, so the unmap has to run in the
    // process that mapped it. The file object is not compared: another handle of the same process
    // may send this control.
    if (PsGetCurrentProcessId() != ext->user_process) {
        DbgPrint("QORPXI %s: registers BAR is mapped by another process\n", routine);
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: registers bar is mapped by another process", routine);
        return complete_request(irp, STATUS_ACCESS_DENIED, 0);
    }
    // The caller's address serves for the comparison and the log lines; it never reaches the unmap
    // call.
    PVOID given;
    if (wow64) {
        LONG narrow;
        RtlCopyMemory(&narrow, irp->AssociatedIrp.SystemBuffer, sizeof(narrow));
        // Goes through a signed type, so the 32-bit value is sign-extended to pointer width.
        given = reinterpret_cast<PVOID>(LONG_PTR(narrow));
        DbgPrint("QORPXI %s: 32-bit VA = %p, unmapping 64-bit VA = %p\n", routine, given, given);
    } else {
        ULONG64 wide;
        RtlCopyMemory(&wide, irp->AssociatedIrp.SystemBuffer, sizeof(wide));
        given = reinterpret_cast<PVOID>(ULONG_PTR(wide));
    }
    // A different address is not an error: it is logged, and the request carries on and succeeds.
    if (given != ext->user_address) {
        DbgPrint("QORPXI %s: Unmapping registers BAR. Saved VA = %p, IOCTL VA = %p (will use saved addr)\n", routine,
                 ext->user_address, given);
        log_text(QORPXI_MSG_INFO_TEXT, ext,
                 "QORPXI %s: Unmapping registers BAR. Saved VA = %p, IOCTL VA = %p (will use saved addr)", routine,
                 ext->user_address, given);
    }
    // Logged before the unmap because unmap_user clears user_address.
    DbgPrint("QORPXI %s: Unmapping registers BAR. Virtual Address = %p\n", routine, ext->user_address);
    log_text(QORPXI_MSG_INFO_TEXT, ext, "QORPXI %s: Unmapping registers BAR. Virtual Address = %p", routine,
             ext->user_address);
    unmap_user(ext);
    DbgPrint("QORPXI %s: Unmapped registers BAR success\n", routine);
    log_text(QORPXI_MSG_INFO_TEXT, ext, "QORPXI %s: Unmapped registers BAR success", routine);
    // The system buffer still holds the address the caller sent, and as much of it as the output
    // buffer takes is returned; with no output buffer the count is 0.
    return complete_request(irp, STATUS_SUCCESS, at_most(need, out_len));
}

// The caller's buffer of a registers-channel transfer, or null when it can't be had.
PULONG transfer_buffer(PIRP irp) {
    // A system buffer without an MDL means buffered I/O, and the buffer can be used as it is.
    if (irp->AssociatedIrp.SystemBuffer && !irp->MdlAddress)
        return static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer);
    // Neither kind of buffer is present, as with a transfer of 0 bytes.
    if (!irp->MdlAddress) return nullptr;
    // Direct I/O: the caller's pages get a system address. This gives null when the system is
    // short of mapping space, and the callers turn that into STATUS_INSUFFICIENT_RESOURCES.
    return static_cast<PULONG>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
}

// The checks that reads and writes share, from the window bound on; true when the transfer may
// go ahead (the request is completed otherwise).
bool transfer_accepted(PDEVICE_EXTENSION ext, PIRP irp, const char* routine, ULONG offset, ULONG length) {
    PDEVICE_OBJECT fdo = ext->fdo;
    if (!qorpxi::transfer_fits(offset, length, ext->window_length)) {
        DbgPrint("QORPXI %s: device 0x%p len %d + offset %d > max %d\n", routine, fdo, int(length), int(offset),
                 int(ext->window_length));
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: device 0x%p len %d + offset %d > max %d (buffer overflow)",
                 routine, fdo, int(length), int(offset), int(ext->window_length));
        // After this the request no longer belongs to the driver. The callers return the same
        // status as a constant and must not touch the request again.
        complete_request(irp, STATUS_BUFFER_OVERFLOW, 0);
        return false;
    }
    DbgPrint("QORPXI %s: device 0x%p length %d offset %d\n", routine, fdo, int(length), int(offset));
    log_text(QORPXI_MSG_INFO_TEXT, ext, "%s: device 0x%p length %d offset %d", routine, fdo, int(length), int(offset));
    return true;
}

// Accepts lengths that are a multiple of 4: 8 passes, while 6 leaves 2 over and is refused. On
// false the request is already completed, as in transfer_accepted.
bool whole_registers(PDEVICE_EXTENSION ext, PIRP irp, const char* routine, ULONG length) {
    if (length % 4 == 0) return true;
    log_text(QORPXI_MSG_ERROR_TEXT, ext,
             "QORPXI %s: device 0x%p register reads/writes must be complete register (invalid parameter)", routine,
             ext->fdo);
    complete_request(irp, STATUS_INVALID_PARAMETER, 0);
    return false;
}

}  // namespace

// Information controls here; the window controls in their handlers. Any channel's handle.
NTSTATUS NTAPI QORPXI_DeviceControl(PDEVICE_OBJECT fdo, PIRP irp) {
    const char* routine = "QORPXI_DeviceControl";
    PDEVICE_EXTENSION ext = ext_of(fdo);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    ULONG in_len = loc->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = loc->Parameters.DeviceIoControl.OutputBufferLength;
    // One buffer carries both input and output, so a handler must take what it needs from the
    // input before writing its reply.
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
    // Each case completes the request exactly once, here or in its handler, and returns the status
    // it completed with.
    switch (code) {
    case IOCTL_QORPXI_GET_MESSAGE_SIZE:
        if (out_len != sizeof(ULONG)) {
            DbgPrint("QORPXI %s: Get message size buf len (%d) is not %d\n", routine, int(out_len), 4);
            log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: Get message size buf len (%d) is not %d", routine,
                     int(out_len), 4);
            return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
        }
        // The size is the mailbox length less 8, so a mailbox of 1024 bytes reports 1016.
        RtlCopyMemory(buffer, &ext->message_size, sizeof(ULONG));
        return complete_request(irp, STATUS_SUCCESS, sizeof(ULONG));
    case IOCTL_QORPXI_GET_BUS_INFO: {
        if (out_len != sizeof(QORPXI_BUS_INFO)) {
            DbgPrint("QORPXI %s: Get bus info buf len (%d) is not %d\n", routine, int(out_len), 16);
            log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: Get bus info buf len (%d) is not %d", routine,
                     int(out_len), 16);
            return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
        }
        QORPXI_BUS_INFO info = {ext->bus, ext->slot, 1, 1};
        RtlCopyMemory(buffer, &info, sizeof(info));
        return complete_request(irp, STATUS_SUCCESS, sizeof(info));
    }
    case IOCTL_QORPXI_GET_REGISTER_INFO: {
        if (out_len != sizeof(QORPXI_REGISTER_INFO)) {
            DbgPrint("QORPXI %s: Get register info buf len (%d) is not %d\n", routine, int(out_len), 16);
            log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: Get register info buf len (%d) is not %d\n", routine,
                     int(out_len), 16);
            return complete_request(irp, STATUS_INVALID_PARAMETER, 0);
        }
        // Bytes 1 to 3 stay as the caller had them.
        QORPXI_REGISTER_INFO info;
        // Reads the whole structure first so that the padding after the one-byte flag goes back
        // unchanged instead of carrying stack contents.
        RtlCopyMemory(&info, buffer, sizeof(info));
        // An instrument without a window still gets success, with flag, length and physical
        // address all 0. This lets a caller find out before trying the window controls.
        info.present = ext->window_present ? 1 : 0;
        info.length = ext->window_present ? ext->window_length : 0;
        info.physical = ext->window_present ? ULONG64(ext->window_start.QuadPart) : 0;
        RtlCopyMemory(buffer, &info, sizeof(info));
        return complete_request(irp, STATUS_SUCCESS, sizeof(info));
    }
    case IOCTL_QORPXI_READ_REGISTER: return IoctlReadRegister(ext, irp, in_len, out_len);
    case IOCTL_QORPXI_WRITE_REGISTER: return IoctlWriteRegister(ext, irp, in_len, out_len);
    case IOCTL_QORPXI_MAP_BAR: return IoctlMapBar(ext, irp, out_len);
    case IOCTL_QORPXI_UNMAP_BAR: return IoctlUnmapBar(ext, irp, in_len, out_len);
    default:
        DbgPrint("QORPXI %s: Unknown device request: %08x\n", routine, unsigned(code));
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "%s: Unknown device request: %08x", routine, unsigned(code));
        return complete_request(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Reads length / 4 registers from offset / 4 up into the caller's buffer.
NTSTATUS directregs_read(PDEVICE_EXTENSION ext, PIRP irp) {
    const char* routine = "directregs_read";
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    ULONG length = loc->Parameters.Read.Length;
    ULONG offset = ULONG(loc->Parameters.Read.ByteOffset.QuadPart);
    // A read of 0 bytes ends here as too small, whereas directregs_write accepts a length of 0.
    if (length < 4) {
        DbgPrint("QORPXI %s: device 0x%p len %d < min %d\n", routine, ext->fdo, int(length), 4);
        log_text(QORPXI_MSG_ERROR_TEXT, ext, "QORPXI %s: device 0x%p len %d < min %d (buffer too small)", routine,
                 ext->fdo, int(length), 4);
        return complete_request(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    if (!transfer_accepted(ext, irp, routine, offset, length)) return STATUS_BUFFER_OVERFLOW;
    // The buffer is fetched before the multiple-of-4 check, so when both are wrong the caller sees
    // STATUS_INSUFFICIENT_RESOURCES.
    PULONG buffer = transfer_buffer(irp);
    if (!buffer) return complete_request(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    if (!whole_registers(ext, irp, routine, length)) return STATUS_INVALID_PARAMETER;
    // Byte position to register index: offset 8 with length 12 reads registers 2, 3 and 4.
    volatile ULONG* reg = ext->window + offset / 4;
    for (ULONG i = 0; i < length / 4; ++i) {
        // Each register is read once, as a full 32-bit access. The copy through a local lets the
        // caller's buffer have any alignment.
        ULONG value = READ_REGISTER_ULONG(reg + i);
        RtlCopyMemory(buffer + i, &value, sizeof(value));
    }
    return complete_request(irp, STATUS_SUCCESS, length);
}

// Writes length / 4 registers from offset / 4 up from the caller's buffer, then a full barrier.
// A write of 0 bytes arrives without a buffer and succeeds with 0 bytes.
NTSTATUS directregs_write(PDEVICE_EXTENSION ext, PIRP irp) {
    const char* routine = "directregs_write";
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    ULONG length = loc->Parameters.Write.Length;
    ULONG offset = ULONG(loc->Parameters.Write.ByteOffset.QuadPart);
    if (!transfer_accepted(ext, irp, routine, offset, length)) return STATUS_BUFFER_OVERFLOW;
    // Has to come before transfer_buffer, which would return null for an empty write and make it
    // fail. The bounds check has already run by now.
    if (length == 0) return complete_request(irp, STATUS_SUCCESS, 0);
    PULONG buffer = transfer_buffer(irp);
    if (!buffer) return complete_request(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    if (!whole_registers(ext, irp, routine, length)) return STATUS_INVALID_PARAMETER;
    volatile ULONG* reg = ext->window + offset / 4;
    for (ULONG i = 0; i < length / 4; ++i) {
        ULONG value;
        // Copied through a local for the same reason as in the read: the caller's buffer need not
        // be aligned, but the register access is one whole 32-bit write.
        RtlCopyMemory(&value, buffer + i, sizeof(value));
        WRITE_REGISTER_ULONG(reg + i, value);
    }
    // One barrier after the loop covers all the register writes before the request is completed.
    KeMemoryBarrier();
    return complete_request(irp, STATUS_SUCCESS, length);
}

// The cleanup of the registers handle that made the mapping releases it; any other handle's
// cleanup, in this process or another, leaves it for its owner.
void clean_registers(PDEVICE_EXTENSION ext, PFILE_OBJECT file) {
    const char* routine = "clean_registers";
    // The file object alone would not do: a duplicated handle shares it between processes, while
    // the unmap needs the address space that holds the mapping.
    if (ext->user_mdl && ext->user_file == file && ext->user_process == PsGetCurrentProcessId()) {
        DbgPrint("QORPXI %s: Unmapping registers BAR. Virtual Address = %p\n", routine, ext->user_address);
        unmap_user(ext);
        DbgPrint("QORPXI %s: Unmapped registers BAR success\n", routine);
        log_text(QORPXI_MSG_INFO_TEXT, ext, "QORPXI %s: Unmapped registers BAR success", routine);
    } else if (ext->user_mdl) {
        DbgPrint("QORPXI %s: Registers BAR mapped by another handle; left mapped\n", routine);
    } else {
        DbgPrint("QORPXI %s: Registers BAR not mapped\n", routine);
    }
}

// At removal every handle has been cleaned up, so a mapping left here has no process to unmap it
// from any more; its MDL is freed so that nothing outlives the FDO.
void release_registers_mapping(PDEVICE_EXTENSION ext) {
    // Does nothing when no mapping is left. QORPXI_PnP_remove_device calls this ahead of
    // unmap_hardware, because the MDL was built from the window's kernel address.
    if (!ext->user_mdl) return;
    // Printed under the name clean_registers, so in a debug trace this line looks the same as the
    // one from a handle's cleanup.
    DbgPrint("QORPXI %s: Unmapping registers BAR. Virtual Address = %p\n", "clean_registers", ext->user_address);
    unmap_user(ext);
}
