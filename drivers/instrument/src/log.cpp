// The driver's two event-log writers. Every text entry formats into its own stack buffer: dispatch
// routines and every instrument's worker log at the same time.
#include <stdarg.h>

#include "qorpxi.h"

namespace {

constexpr ULONG kTextBytes = 200;  // at most 199 characters and the terminator
constexpr ULONG kPacketBytes = sizeof(IO_ERROR_LOG_PACKET);

}  // namespace

// An entry without text; with a request, its major function and final status too.
void log_event(NTSTATUS code, PVOID io_object, PIRP irp) {
    auto entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(io_object, UCHAR(kPacketBytes)));
    if (!entry) return;
    entry->EventCategory = 1;
    entry->ErrorCode = code;
    if (irp) {
        entry->MajorFunctionCode = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        entry->FinalStatus = irp->IoStatus.Status;
    }
    IoWriteErrorLogEntry(entry);
}

// One entry whose insertion string is the formatted text. A text over 199 characters writes no
// entry; one that the system's largest entry cannot hold is cut to what it holds.
void log_text(NTSTATUS code, PDEVICE_EXTENSION ext, PCSTR format, ...) {
    char text[kTextBytes];
    va_list args;
    va_start(args, format);
    NTSTATUS st = RtlStringCbVPrintfA(text, sizeof(text), format, args);
    va_end(args);
    if (!NT_SUCCESS(st)) return;
    ULONG units = ULONG(strlen(text)) + 1;
    ULONG room = qorpxi::log_text_units(kPacketBytes, ERROR_LOG_MAXIMUM_SIZE);
    if (room == 0) return;
    if (units > room) units = room;
    ULONG size = kPacketBytes + units * sizeof(WCHAR);
    auto entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(ext->fdo, UCHAR(size)));
    if (!entry) return;
    entry->NumberOfStrings = 1;
    entry->StringOffset = USHORT(kPacketBytes);
    entry->EventCategory = 1;
    entry->ErrorCode = code;
    entry->FinalStatus = code;
    // The 8-bit text widened unit by unit; the last unit written is always the terminator.
    auto out = reinterpret_cast<PUCHAR>(entry) + kPacketBytes;
    for (ULONG i = 0; i < units; ++i) {
        WCHAR w = i + 1 < units ? WCHAR(UCHAR(text[i])) : 0;
        RtlCopyMemory(out + i * sizeof(WCHAR), &w, sizeof(w));
    }
    IoWriteErrorLogEntry(entry);
}
