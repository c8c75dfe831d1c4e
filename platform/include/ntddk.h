// The kernel-mode interface a driver includes: the WDM subset and the kernel's own additions.
#pragma once

#include "wdm.h"

// ---- HAL: port I/O, bus data, resources, the performance counter, WMI ----

#ifndef QOR_NTDDK_HAL_DEFINED
#define QOR_NTDDK_HAL_DEFINED

#ifndef STATUS_CONFLICTING_ADDRESSES
#define STATUS_CONFLICTING_ADDRESSES ((NTSTATUS)0xC0000018L)
#endif
#ifndef STATUS_WMI_GUID_NOT_FOUND
#define STATUS_WMI_GUID_NOT_FOUND ((NTSTATUS)0xC0000295L)
#endif

NTHALAPI UCHAR NTAPI READ_PORT_UCHAR(PUCHAR port);
NTHALAPI USHORT NTAPI READ_PORT_USHORT(PUSHORT port);
NTHALAPI ULONG NTAPI READ_PORT_ULONG(PULONG port);
NTHALAPI VOID NTAPI WRITE_PORT_UCHAR(PUCHAR port, UCHAR value);
NTHALAPI VOID NTAPI WRITE_PORT_USHORT(PUSHORT port, USHORT value);
NTHALAPI VOID NTAPI WRITE_PORT_ULONG(PULONG port, ULONG value);

typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    MaximumInterfaceType = 18,
} INTERFACE_TYPE,
    *PINTERFACE_TYPE;

typedef enum _BUS_DATA_TYPE {
    ConfigurationSpaceUndefined = -1,
    Cmos = 0,
    EisaConfiguration = 1,
    Pos = 2,
    CbusConfiguration = 3,
    PCIConfiguration = 4,
    MaximumBusDataType = 12,
} BUS_DATA_TYPE,
    *PBUS_DATA_TYPE;

typedef struct _PCI_SLOT_NUMBER {
    union {
        struct {
            ULONG DeviceNumber : 5;
            ULONG FunctionNumber : 3;
            ULONG Reserved : 24;
        } bits;
        ULONG AsULONG;
    } u;
} PCI_SLOT_NUMBER, *PPCI_SLOT_NUMBER;

#define PCI_INVALID_VENDORID 0xFFFF

// Bytes copied; 0 when the bus does not exist; 2 (vendor 0xFFFF) for an empty slot.
NTHALAPI ULONG NTAPI HalGetBusData(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG length);
NTHALAPI ULONG NTAPI HalGetBusDataByOffset(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG offset,
                                           ULONG length);
NTHALAPI ULONG NTAPI HalSetBusDataByOffset(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG offset,
                                           ULONG length);
// address_space: 1 for I/O space, 0 for memory; in and out.
NTHALAPI BOOLEAN NTAPI HalTranslateBusAddress(INTERFACE_TYPE type, ULONG bus, PHYSICAL_ADDRESS bus_address,
                                              PULONG address_space, PPHYSICAL_ADDRESS translated);

NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceFrequency(void);

typedef ULONG_PTR KAFFINITY;

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeDevicePrivate 0x81  // the bus driver's own bookkeeping; function drivers skip it

#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000

typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared,
} CM_SHARE_DISPOSITION;

#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001

#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic, Port, Memory;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG DataSize;  // bytes that follow this descriptor
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

// Claims the I/O port and memory ranges of a device found without Plug and Play. A range another
// driver claimed is a conflict: *conflict TRUE and STATUS_CONFLICTING_ADDRESSES. A driver's new
// report replaces its earlier one; an empty list gives its ranges back.
NTKERNELAPI NTSTATUS NTAPI IoReportResourceForDetection(PDRIVER_OBJECT driver, PCM_RESOURCE_LIST driver_list,
                                                        ULONG driver_list_size, PDEVICE_OBJECT device,
                                                        PCM_RESOURCE_LIST device_list, ULONG device_list_size,
                                                        BOOLEAN* conflict);

// ---- WMI data blocks (the SMBIOS tables) ----

#define WMIGUID_QUERY 0x0001

#define WNODE_FLAG_ALL_DATA 0x00000001
#define WNODE_FLAG_FIXED_INSTANCE_SIZE 0x00000010
#define WNODE_FLAG_TOO_SMALL 0x00000020

typedef struct _WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        ULONG CountLost;
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

typedef struct _WNODE_ALL_DATA {
    WNODE_HEADER WnodeHeader;
    ULONG DataBlockOffset;
    ULONG InstanceCount;
    ULONG OffsetInstanceNameOffsets;
    ULONG FixedInstanceSize;  // one instance here, so always a fixed size
} WNODE_ALL_DATA, *PWNODE_ALL_DATA;

typedef struct _WNODE_TOO_SMALL {
    WNODE_HEADER WnodeHeader;
    ULONG SizeNeeded;
} WNODE_TOO_SMALL, *PWNODE_TOO_SMALL;

// {8F680850-A584-11D1-BF38-00A0C9062910}: MSSmBios_RawSMBiosTables.
#define SMBIOS_DATA_GUID_INIT                                                          \
    {                                                                                  \
        0x8f680850, 0xa584, 0x11d1, { 0xbf, 0x38, 0x00, 0xa0, 0xc9, 0x06, 0x29, 0x10 } \
    }

NTKERNELAPI NTSTATUS NTAPI IoWMIOpenBlock(LPCGUID guid, ULONG access, PVOID* block);
// A buffer too small for the block: STATUS_BUFFER_TOO_SMALL, *size the bytes needed, and, when
// the buffer holds one, a WNODE_TOO_SMALL saying so.
NTKERNELAPI NTSTATUS NTAPI IoWMIQueryAllData(PVOID block, PULONG size, PVOID buffer);
// Releases an object the kernel handed out (a WMI block here).
NTKERNELAPI VOID NTAPI ObDereferenceObject(PVOID object);

#endif  // QOR_NTDDK_HAL_DEFINED

#include "wdmasync.h"
