// The one completion the drivers share: a request's final status and byte count, completed
// without a priority boost (every request completes in the caller's thread or a worker's, never
// with a waiting thread to favour). Returns the status, for `return complete_request(...)`.
#pragma once

#include <ntddk.h>

inline NTSTATUS complete_request(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
