// The request queues: cancel-safe queues on the system's support, each with its own spin lock.
// Insertion at the tail and a peek that always yields the head make every queue first-in,
// first-out.
#include "qorpxi.h"

namespace {

PQORPXI_QUEUE queue_of(PIO_CSQ csq) { return CONTAINING_RECORD(csq, QORPXI_QUEUE, csq); }

VOID NTAPI insert_irp(PIO_CSQ csq, PIRP irp) { InsertTailList(&queue_of(csq)->requests, &irp->Tail.Overlay.ListEntry); }

VOID NTAPI remove_irp(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }

// The start request is ignored: the head is always next.
PIRP NTAPI peek_next_irp(PIO_CSQ csq, PIRP, PVOID) {
    PLIST_ENTRY head = &queue_of(csq)->requests;
    return IsListEmpty(head) ? nullptr : CONTAINING_RECORD(head->Flink, IRP, Tail.Overlay.ListEntry);
}

VOID NTAPI acquire_lock(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&queue_of(csq)->lock, irql); }

VOID NTAPI release_lock(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&queue_of(csq)->lock, irql); }

VOID NTAPI complete_canceled(PIO_CSQ, PIRP irp) { complete_request(irp, STATUS_CANCELLED, 0); }

}  // namespace

void queue_init(PQORPXI_QUEUE q) {
    InitializeListHead(&q->requests);
    KeInitializeSpinLock(&q->lock);
    IoCsqInitialize(&q->csq, insert_irp, remove_irp, peek_next_irp, acquire_lock, release_lock, complete_canceled);
}

void queue_cancel_all(PQORPXI_QUEUE q) {
    while (PIRP irp = IoCsqRemoveNextIrp(&q->csq, nullptr)) complete_request(irp, STATUS_CANCELLED, 0);
}
