// The request helpers every file of the driver shares: the driver data, a request's buffer and
// length, and completing it. They call only the system, so any file may use them.
#include "qorpxi.h"

PDRIVER_DATA driver_data(PDRIVER_OBJECT driver) {
    return static_cast<PDRIVER_DATA>(IoGetDriverObjectExtension(driver, QORPXI_DRIVER_DATA_ID));
}

NTSTATUS complete_request(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

PVOID request_buffer(PIRP irp) {
    return irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPagePriority) : nullptr;
}

ULONG request_length(PIRP irp) {
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    return loc->MajorFunction == IRP_MJ_WRITE ? loc->Parameters.Write.Length : loc->Parameters.Read.Length;
}
