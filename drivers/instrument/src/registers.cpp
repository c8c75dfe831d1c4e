// The registers channel: reads and writes of whole registers at file positions, done at once in
// the caller's thread, and the window's user mapping as the channel's cleanup and the removal
// release it. Each transfer returns its status and bytes; the dispatch routine completes it.
#include "qorpxi.h"

namespace {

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

// The checks that reads and writes share, from the window bound on.
NTSTATUS check_transfer(PDEVICE_EXTENSION ext, const char* routine, ULONG offset, ULONG length) {
    PDEVICE_OBJECT fdo = ext->fdo;
    if (!qorpxi::transfer_fits(offset, length, ext->window_length)) {
        QORPXI_PRINT(routine, "device 0x%p len %d + offset %d > max %d", fdo, int(length), int(offset),
                     int(ext->window_length));
        QORPXI_LOG(QORPXI_MSG_ERROR_TEXT, ext, routine, "device 0x%p len %d + offset %d > max %d (buffer overflow)",
                   fdo, int(length), int(offset), int(ext->window_length));
        return STATUS_BUFFER_OVERFLOW;
    }
    QORPXI_PRINT(routine, "device 0x%p length %d offset %d", fdo, int(length), int(offset));
    log_text(QORPXI_MSG_INFO_TEXT, ext, "%s: device 0x%p length %d offset %d", routine, fdo, int(length), int(offset));
    return STATUS_SUCCESS;
}

NTSTATUS check_whole_registers(PDEVICE_EXTENSION ext, const char* routine, ULONG length) {
    if (length % 4 == 0) return STATUS_SUCCESS;
    QORPXI_LOG(QORPXI_MSG_ERROR_TEXT, ext, routine,
               "device 0x%p register reads/writes must be complete register (invalid parameter)", ext->fdo);
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

void unmap_registers(PDEVICE_EXTENSION ext) {
    MmUnmapLockedPages(ext->user_address, ext->user_mdl);
    IoFreeMdl(ext->user_mdl);
    ext->user_mdl = nullptr;
    ext->user_address = nullptr;
    ext->user_process = nullptr;
    ext->user_file = nullptr;
}

// Reads length / 4 registers from offset / 4 up into the caller's buffer.
NTSTATUS directregs_read(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    const char* routine = "directregs_read";
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    ULONG length = loc->Parameters.Read.Length;
    ULONG offset = ULONG(loc->Parameters.Read.ByteOffset.QuadPart);
    if (length < 4) {
        QORPXI_PRINT(routine, "device 0x%p len %d < min %d", ext->fdo, int(length), 4);
        QORPXI_LOG(QORPXI_MSG_ERROR_TEXT, ext, routine, "device 0x%p len %d < min %d (buffer too small)", ext->fdo,
                   int(length), 4);
        return STATUS_BUFFER_TOO_SMALL;
    }
    NTSTATUS st = check_transfer(ext, routine, offset, length);
    if (!NT_SUCCESS(st)) return st;
    PULONG buffer = transfer_buffer(irp);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    st = check_whole_registers(ext, routine, length);
    if (!NT_SUCCESS(st)) return st;
    volatile ULONG* reg = ext->window + offset / 4;
    for (ULONG i = 0; i < length / 4; ++i) {
        ULONG value = READ_REGISTER_ULONG(reg + i);
        RtlCopyMemory(buffer + i, &value, sizeof(value));
    }
    bytes = length;
    return STATUS_SUCCESS;
}

// Writes length / 4 registers from offset / 4 up from the caller's buffer, then a full barrier.
// A write of 0 bytes arrives without a buffer and succeeds with 0 bytes.
NTSTATUS directregs_write(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes) {
    const char* routine = "directregs_write";
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    ULONG length = loc->Parameters.Write.Length;
    ULONG offset = ULONG(loc->Parameters.Write.ByteOffset.QuadPart);
    NTSTATUS st = check_transfer(ext, routine, offset, length);
    if (!NT_SUCCESS(st) || length == 0) return st;
    PULONG buffer = transfer_buffer(irp);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    st = check_whole_registers(ext, routine, length);
    if (!NT_SUCCESS(st)) return st;
    volatile ULONG* reg = ext->window + offset / 4;
    for (ULONG i = 0; i < length / 4; ++i) {
        ULONG value;
        RtlCopyMemory(&value, buffer + i, sizeof(value));
        WRITE_REGISTER_ULONG(reg + i, value);
    }
    KeMemoryBarrier();
    bytes = length;
    return STATUS_SUCCESS;
}

// The cleanup of the registers handle that made the mapping releases it; any other handle's
// cleanup, in this process or another, leaves it for its owner.
void clean_registers(PDEVICE_EXTENSION ext, PFILE_OBJECT file) {
    const char* routine = "clean_registers";
    if (ext->user_mdl && ext->user_file == file && ext->user_process == PsGetCurrentProcessId()) {
        QORPXI_PRINT(routine, "Unmapping registers BAR. Virtual Address = %p", ext->user_address);
        unmap_registers(ext);
        QORPXI_PRINT(routine, "Unmapped registers BAR success");
        QORPXI_LOG(QORPXI_MSG_INFO_TEXT, ext, routine, "Unmapped registers BAR success");
    } else if (ext->user_mdl) {
        QORPXI_PRINT(routine, "Registers BAR mapped by another handle; left mapped");
    } else {
        QORPXI_PRINT(routine, "Registers BAR not mapped");
    }
}

// At removal every handle has been cleaned up, so a mapping left here has no process to unmap it
// from any more; its MDL is freed so that nothing outlives the FDO.
void release_registers_mapping(PDEVICE_EXTENSION ext) {
    if (!ext->user_mdl) return;
    QORPXI_PRINT("clean_registers", "Unmapping registers BAR. Virtual Address = %p", ext->user_address);
    unmap_registers(ext);
}
