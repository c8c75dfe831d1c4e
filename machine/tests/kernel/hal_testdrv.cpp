// A driver for tests only: reaches the machine the way the system's SMBus driver does — finds the
// SMBus host function in PCI configuration space, runs word reads on its registers with port I/O
// and stalls, and reads the SMBIOS block through WMI.
#include <ntddk.h>

#include "hal_testdrv_ioctl.h"

namespace {

constexpr UCHAR HST_STS = 0, HST_CNT = 2, HST_CMD = 3, XMIT_SLVA = 4, HST_D0 = 5, HST_D1 = 6;
constexpr UCHAR HOST_BUSY = 0x01, INTR = 0x02, DEV_ERR = 0x04, BUS_ERR = 0x08, FAILED = 0x10;
constexpr UCHAR START = 0x40, WORD_DATA = 0x0C;

constexpr ULONG kTag = 0x744c6148;  // "HaLt"
UNICODE_STRING g_link;

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The I/O base of the first SMBus controller (class 0C05) on bus 0, from its BAR 4; 0 if none.
ULONG find_smbus_base() {
    for (ULONG dev = 0; dev < 32; ++dev) {
        for (ULONG fn = 0; fn < 8; ++fn) {
            PCI_SLOT_NUMBER slot;
            slot.u.AsULONG = 0;
            slot.u.bits.DeviceNumber = dev;
            slot.u.bits.FunctionNumber = fn;
            UCHAR cfg[0x24];
            if (HalGetBusDataByOffset(PCIConfiguration, 0, slot.u.AsULONG, cfg, 0, sizeof(cfg)) != sizeof(cfg))
                continue;
            if (cfg[0x0B] == 0x0C && cfg[0x0A] == 0x05) {
                ULONG bar = ULONG(cfg[0x20]) | ULONG(cfg[0x21]) << 8 | ULONG(cfg[0x22]) << 16 | ULONG(cfg[0x23]) << 24;
                if (bar & 1) return bar & 0xFFE0;
            }
        }
    }
    return 0;
}

PUCHAR reg(ULONG base, UCHAR r) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(base + r)); }

void word_read(const HalSmbusRequest& in, HalSmbusReply& out) {
    out.io_base = find_smbus_base();
    out.reserved = 0;
    out.status = 0xFF;
    out.word = 0;
    if (!out.io_base) return;
    WRITE_PORT_UCHAR(reg(out.io_base, HST_STS), 0xFE);
    WRITE_PORT_UCHAR(reg(out.io_base, XMIT_SLVA), UCHAR(in.address << 1 | 1));
    WRITE_PORT_UCHAR(reg(out.io_base, HST_CMD), in.command);
    WRITE_PORT_UCHAR(reg(out.io_base, HST_CNT), START | WORD_DATA);
    UCHAR s = 0;
    for (int i = 0; i < 200; ++i) {
        KeStallExecutionProcessor(100);
        s = READ_PORT_UCHAR(reg(out.io_base, HST_STS));
        if (!(s & HOST_BUSY) && (s & (INTR | DEV_ERR | BUS_ERR | FAILED))) break;
    }
    out.status = s;
    if (s & INTR)
        out.word = USHORT(READ_PORT_UCHAR(reg(out.io_base, HST_D0)) | READ_PORT_UCHAR(reg(out.io_base, HST_D1)) << 8);
    WRITE_PORT_UCHAR(reg(out.io_base, HST_STS), 0xFE);
}

NTSTATUS smbios(PVOID buffer, ULONG out_len, ULONG_PTR* info) {
    GUID guid = SMBIOS_DATA_GUID_INIT;
    PVOID block = nullptr;
    NTSTATUS st = IoWMIOpenBlock(&guid, WMIGUID_QUERY, &block);
    if (!NT_SUCCESS(st)) return st;
    ULONG size = 0;
    st = IoWMIQueryAllData(block, &size, nullptr);
    if (st == STATUS_BUFFER_TOO_SMALL) {
        auto* node = static_cast<PWNODE_ALL_DATA>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
        if (!node) {
            st = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            st = IoWMIQueryAllData(block, &size, node);
            if (NT_SUCCESS(st)) {
                ULONG n = node->FixedInstanceSize;
                if (n > out_len) {
                    st = STATUS_BUFFER_TOO_SMALL;
                } else {
                    RtlCopyMemory(buffer, reinterpret_cast<PUCHAR>(node) + node->DataBlockOffset, n);
                    *info = n;
                }
            }
            ExFreePoolWithTag(node, kTag);
        }
    }
    ObDereferenceObject(block);
    return st;
}

NTSTATUS NTAPI dispatch_simple(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }

NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT, PIRP irp) {
    auto* sp = IoGetCurrentIrpStackLocation(irp);
    ULONG in_len = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = sp->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buf = irp->AssociatedIrp.SystemBuffer;
    switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HALTEST_PORT_READ:
    case IOCTL_HALTEST_PORT_WRITE: {
        if (in_len < sizeof(HalPortRequest)) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        HalPortRequest r;
        RtlCopyMemory(&r, buf, sizeof(r));
        PVOID port = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(r.port));
        if (sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_HALTEST_PORT_WRITE) {
            if (r.width == 1)
                WRITE_PORT_UCHAR(PUCHAR(port), UCHAR(r.value));
            else if (r.width == 2)
                WRITE_PORT_USHORT(PUSHORT(port), USHORT(r.value));
            else if (r.width == 4)
                WRITE_PORT_ULONG(PULONG(port), r.value);
            else
                return complete(irp, STATUS_INVALID_PARAMETER, 0);
            return complete(irp, STATUS_SUCCESS, 0);
        }
        if (out_len < sizeof(uint32_t)) return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        uint32_t v;
        if (r.width == 1)
            v = READ_PORT_UCHAR(PUCHAR(port));
        else if (r.width == 2)
            v = READ_PORT_USHORT(PUSHORT(port));
        else if (r.width == 4)
            v = READ_PORT_ULONG(PULONG(port));
        else
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        RtlCopyMemory(buf, &v, sizeof(v));
        return complete(irp, STATUS_SUCCESS, sizeof(v));
    }
    case IOCTL_HALTEST_PCI_READ: {
        if (in_len < sizeof(HalPciRequest) || out_len < sizeof(HalPciReply))
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        HalPciRequest r;
        RtlCopyMemory(&r, buf, sizeof(r));
        if (r.length > 256) return complete(irp, STATUS_INVALID_PARAMETER, 0);
        auto* reply = static_cast<HalPciReply*>(buf);
        RtlFillMemory(reply->data, sizeof(reply->data), 0xA5);
        reply->returned = HalGetBusDataByOffset(PCIConfiguration, r.bus, r.slot, reply->data, r.offset, r.length);
        return complete(irp, STATUS_SUCCESS, sizeof(HalPciReply));
    }
    case IOCTL_HALTEST_EEPROM_WORD: {
        if (in_len < sizeof(HalSmbusRequest) || out_len < sizeof(HalSmbusReply))
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        HalSmbusRequest r;
        RtlCopyMemory(&r, buf, sizeof(r));
        HalSmbusReply reply;
        word_read(r, reply);
        RtlCopyMemory(buf, &reply, sizeof(reply));
        return complete(irp, STATUS_SUCCESS, sizeof(reply));
    }
    case IOCTL_HALTEST_SMBIOS: {
        ULONG_PTR info = 0;
        NTSTATUS st = smbios(buf, out_len, &info);
        return complete(irp, st, info);
    }
    default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

VOID NTAPI driver_unload(PDRIVER_OBJECT driver) {
    IoDeleteSymbolicLink(&g_link);
    if (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(u"\\Device\\QorHalTest"));
    RtlInitUnicodeString(&g_link, reinterpret_cast<PCWSTR>(u"\\DosDevices\\QorHalTest"));
    PDEVICE_OBJECT dev;
    NTSTATUS st = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    dev->Flags |= DO_BUFFERED_IO;
    st = IoCreateSymbolicLink(&g_link, &name);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(dev);
        return st;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_simple;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_simple;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_simple;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
