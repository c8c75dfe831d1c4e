// qorpxi: the WDM function driver of the maker's PCI Express instruments. One FDO per instrument,
// four channels (message, event, stream, registers) reached through device interfaces and DOS
// links. This header holds the driver data, the device extension and the routines the driver's
// files share.
#pragma once

#include <ntddk.h>

#include "hw_rules.h"
#include "mailbox_rules.h"
#include "qorpxi/qorpxi_ioctl.h"

// IoAllocateDriverObjectExtension client identifier of the driver data.
#define QORPXI_DRIVER_DATA_ID ((PVOID)(ULONG_PTR)0x00F00B4C)

// Pool tags, as the memory tools print them.
#define QORPXI_TAG_CONTROL 0x41726F51u  // "QorA": control records
#define QORPXI_TAG_MESSAGE 0x4D726F51u  // "QorM": message records
#define QORPXI_TAG_NAME 0x20726F51u     // "Qor ": DOS link name buffers

#define QORPXI_NAME_BYTES 70  // a DOS link buffer: 35 UTF-16 code units
#define QORPXI_CONTROL_RECORD_BYTES 60
#define QORPXI_COMMON_BUFFER_BYTES 65536
#define QORPXI_NO_MAILBOX 0xFFFFFFFFu

// Control block registers (32-bit, BAR0).
#define QORPXI_REG_SLOT 0       // bits 0-4: PXI slot
#define QORPXI_REG_INTERRUPT 1  // read bit 0: raised; write 0 off, 0x00010001 on and acknowledge
#define QORPXI_REG_MBOX_OFFSET 2
#define QORPXI_REG_MBOX_LENGTH 3
#define QORPXI_INTERRUPTS_OFF 0u
#define QORPXI_INTERRUPTS_ON 0x00010001u

// Event-log message codes (the driver's message table).
#define QORPXI_MSG_SUCCESS 0x0FFF0007L
#define QORPXI_MSG_DRIVER_LOADED 0x4FFF0001L
#define QORPXI_MSG_DRIVER_UNLOADED 0x4FFF0002L
#define QORPXI_MSG_DEVICE_CREATED 0x4FFF0003L
#define QORPXI_MSG_DEVICE_ADDED 0x4FFF0004L
#define QORPXI_MSG_INFORMATIONAL 0x4FFF0008L
#define QORPXI_MSG_INFO_TEXT 0x4FFF0010L
#define QORPXI_MSG_INFO_TEXT_2 0x4FFF0011L
#define QORPXI_MSG_INFO_TEXT_3 0x4FFF0012L
#define QORPXI_MSG_WARNING 0x8FFF0009L
#define QORPXI_MSG_WARNING_TEXT 0x8FFF000FL
#define QORPXI_MSG_NO_MEMORY 0xCFFF0005L
#define QORPXI_MSG_INTERNAL_ERROR 0xCFFF0006L
#define QORPXI_MSG_ERROR 0xCFFF000AL
#define QORPXI_MSG_RESET_IN_PROGRESS 0xCFFF000BL
#define QORPXI_MSG_NO_DMA_ADAPTER 0xCFFF000CL
#define QORPXI_MSG_NO_COMMON_BUFFER 0xCFFF000DL
#define QORPXI_MSG_ERROR_TEXT 0xCFFF000EL

// Channel codes kept in a file object's FsContext.
enum QorpxiChannel : ULONG_PTR {
    QORPXI_CHANNEL_NONE = 0,
    QORPXI_CHANNEL_MESSAGE = 1,
    QORPXI_CHANNEL_EVENT = 2,
    QORPXI_CHANNEL_STREAM = 3,
    QORPXI_CHANNEL_REGISTERS = 4,
};

// Interface order in the device extension.
enum QorpxiInterface { QORPXI_IF_MESSAGE, QORPXI_IF_EVENT, QORPXI_IF_STREAM, QORPXI_IF_REGISTERS, QORPXI_IF_COUNT };

// One per loaded driver: the driver-object extension, zero-filled at load.
typedef struct _DRIVER_DATA {
    ULONG largest_message_size;          // raised by map_hardware, never lowered
    BOOLEAN message_pool_ready;          // the message-record pool exists
    NPAGED_LOOKASIDE_LIST control_pool;  // 60-byte control records, created at load
    NPAGED_LOOKASIDE_LIST message_pool;  // (largest message size + 24)-byte message records, on first use
    ULONG message_capacity;              // message bytes a record of message_pool holds
    KSPIN_LOCK pools_lock;               // guards message_pool's replacement and retired_pools
    LIST_ENTRY retired_pools;            // RETIRED_POOL: outgrown pools, kept until unload for their records
} DRIVER_DATA, *PDRIVER_DATA;

// A cancel-safe queue: strictly first-in, first-out.
typedef struct _QORPXI_QUEUE {
    IO_CSQ csq;
    LIST_ENTRY requests;
    KSPIN_LOCK lock;
} QORPXI_QUEUE, *PQORPXI_QUEUE;

// One per instrument, in the FDO; zero-filled by QORPXI_AddDevice, freed with the FDO.
typedef struct _DEVICE_EXTENSION {
    // Identity.
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT lower;  // what the attach returned
    PDEVICE_OBJECT pdo;
    PDRIVER_OBJECT driver;

    // Channels in interface order: the interface's symbolic link (from IoRegisterDeviceInterface)
    // and the DOS link name in a 70-byte pool buffer.
    UNICODE_STRING interface_name[QORPXI_IF_COUNT];
    UNICODE_STRING dos_name[QORPXI_IF_COUNT];

    // Mailbox worker.
    volatile LONG run;  // the worker runs while set
    KEVENT wake;        // synchronization event: interrupt, new outgoing work, sleep
    PVOID worker;       // referenced thread object, or null

    // Hardware.
    volatile ULONG* control;  // BAR0 control block, 16 bytes
    volatile ULONG* mailbox;  // BAR2 from the mailbox offset
    ULONG mailbox_offset;
    ULONG mailbox_length;
    ULONG message_size;  // mailbox length - 8
    ULONG slot;
    ULONG bus;

    // Interrupt (from the translated descriptor).
    KIRQL irql;
    ULONG vector;
    KAFFINITY affinity;
    KINTERRUPT_MODE mode;
    PKINTERRUPT interrupt;

    // Message channel.
    QORPXI_QUEUE message_reads;
    KTIMER reader_timer;
    KDPC reader_dpc;
    LIST_ENTRY received_messages;  // guarded by received_messages_lock
    FAST_MUTEX received_messages_lock;
    QORPXI_QUEUE message_writes;
    KTIMER writer_timer;
    KDPC writer_dpc;
    LIST_ENTRY outgoing_controls;  // guarded by outgoing_controls_lock
    KSPIN_LOCK outgoing_controls_lock;

    // Event channel.
    QORPXI_QUEUE event_reads;
    LIST_ENTRY received_events;  // guarded by received_events_lock
    FAST_MUTEX received_events_lock;

    // Stream channel; guarded by stream_lock.
    QORPXI_QUEUE stream_reads;
    QORPXI_QUEUE stream_writes;
    FAST_MUTEX stream_lock;
    PIRP stream_in_progress;
    qorpxi::StreamFlags stream_flags;  // the ready-for-read and ready-for-write flags, and busy

    // DMA.
    PDMA_ADAPTER adapter;
    ULONG map_registers;
    PVOID common_va;
    PHYSICAL_ADDRESS common_bus;

    // Registers window and its one user mapping.
    BOOLEAN window_present;
    volatile ULONG* window;
    ULONG window_length;
    PHYSICAL_ADDRESS window_start;
    PMDL user_mdl;
    PVOID user_address;
    HANDLE user_process;     // the process that mapped it
    PFILE_OBJECT user_file;  // the handle that mapped it
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// A received message or event (message-record pool).
typedef struct _MESSAGE_RECORD {
    LIST_ENTRY links;
    ULONG length;
    ULONG capacity;  // bytes below; tells which pool the record returns to
    UCHAR bytes[1];
} MESSAGE_RECORD, *PMESSAGE_RECORD;

// A message-record pool outgrown by a larger instrument.
typedef struct _RETIRED_POOL {
    LIST_ENTRY links;
    ULONG capacity;
    NPAGED_LOOKASIDE_LIST pool;
} RETIRED_POOL, *PRETIRED_POOL;

// A stream-control message, outgoing or incoming (control-record pool, 60 bytes).
typedef struct _CONTROL_RECORD {
    LIST_ENTRY links;
    ULONG length;
    ULONG words[10];
} CONTROL_RECORD, *PCONTROL_RECORD;
// A pool entry ends with the last word; the structure's alignment padding lies past it.
static_assert(offsetof(CONTROL_RECORD, words) + sizeof(ULONG) * 10 <= QORPXI_CONTROL_RECORD_BYTES,
              "a control record's words fit its pool entry");

// Priority increments of the worker's wake: a queued message write, and everything the device or
// the stream channel needs answered first (an interrupt, a stream request message, sleep).
#define QORPXI_WAKE_MESSAGE_WRITE 1
#define QORPXI_WAKE_DEVICE 2

// Debug output of one routine: "QORPXI <routine>: <text>" and a newline.
#define QORPXI_PRINT(routine, format, ...) DbgPrint("QORPXI %s: " format "\n", routine, ##__VA_ARGS__)
// An event-log text entry that starts "QORPXI <routine>: ".
#define QORPXI_LOG(code, ext, routine, format, ...) log_text(code, ext, "QORPXI %s: " format, routine, ##__VA_ARGS__)

extern "C" DRIVER_INITIALIZE DriverEntry;

// Dispatch routines: loading and adding (driver.cpp), the handle's requests and their routing to
// the channels (dispatch.cpp), the I/O controls (ioctl.cpp), power (power.cpp), Plug and Play
// (pnp.cpp). A request answered at once is completed by its dispatch routine, once.
DRIVER_ADD_DEVICE QORPXI_AddDevice;
DRIVER_UNLOAD QORPXI_Unload;
DRIVER_DISPATCH QORPXI_Create;
DRIVER_DISPATCH QORPXI_Close;
DRIVER_DISPATCH QORPXI_Cleanup;
DRIVER_DISPATCH QORPXI_Read;
DRIVER_DISPATCH QORPXI_Write;
DRIVER_DISPATCH QORPXI_DeviceControl;
DRIVER_DISPATCH QORPXI_Power;
DRIVER_DISPATCH QORPXI_PnP;
// Sleep and removal: a stream reset, the three channels cleaned, the outgoing control records
// dropped (no stream request is left waiting for them).
void cancel_channels(PDEVICE_EXTENSION ext);

// Request helpers (request.cpp): they call only the system.
PDRIVER_DATA driver_data(PDRIVER_OBJECT driver);
NTSTATUS complete_request(PIRP irp, NTSTATUS status, ULONG_PTR information);
// The request's buffer in system space (high page priority), or null.
PVOID request_buffer(PIRP irp);
// The request's transfer length (read or write).
ULONG request_length(PIRP irp);

// Logging (log.cpp).
void log_event(NTSTATUS code, PVOID io_object, PIRP irp);
void log_text(NTSTATUS code, PDEVICE_EXTENSION ext, PCSTR format, ...);

// Start-up and tear-down steps (hardware.cpp).
NTSTATUS map_hardware(PDEVICE_EXTENSION ext, PCM_PARTIAL_RESOURCE_LIST resources);
void unmap_hardware(PDEVICE_EXTENSION ext);
NTSTATUS start_stread(PDEVICE_EXTENSION ext);
void stop_stread(PDEVICE_EXTENSION ext);
NTSTATUS init_dma(PDEVICE_EXTENSION ext);
void free_dma(PDEVICE_EXTENSION ext);

// Records (records.cpp). A message record holds at least `needed` bytes; null when none can be
// had. Control records come zero-filled.
PMESSAGE_RECORD take_message_record(PDRIVER_DATA data, ULONG needed);
void give_message_record(PDRIVER_DATA data, PMESSAGE_RECORD record);
PCONTROL_RECORD take_control_record(PDRIVER_DATA data);
void give_control_record(PDRIVER_DATA data, PCONTROL_RECORD record);
// Returns every record of a list to its pool.
void give_message_records(PDRIVER_DATA data, PLIST_ENTRY list);
void give_control_records(PDRIVER_DATA data, PLIST_ENTRY list);
// At unload: records never returned (printed), and the pools deleted.
void delete_pools(PDRIVER_DATA data);

// Cancel-safe queues (queue.cpp).
void queue_init(PQORPXI_QUEUE q);
// Completes every queued request with STATUS_CANCELLED and 0 bytes.
void queue_cancel_all(PQORPXI_QUEUE q);

// The channels' reads and writes return a request answered at once with its status (and bytes),
// for the dispatch routine to complete; a queued request returns STATUS_PENDING.

// Message and event channels (channels.cpp).
NTSTATUS message_read(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes);
NTSTATUS message_write(PDEVICE_EXTENSION ext, PIRP irp);
NTSTATUS event_read(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes);
NTSTATUS event_write(PDEVICE_EXTENSION ext);
// An instrument message for the message or event channel: to the oldest queued read, else
// stored; false when it could be neither (dropped).
bool deliver_message(PDEVICE_EXTENSION ext, const ULONG* words, ULONG length, bool event);
KDEFERRED_ROUTINE reader_dpc;
KDEFERRED_ROUTINE writer_dpc;
void clean_message(PDEVICE_EXTENSION ext);
void clean_event(PDEVICE_EXTENSION ext);

// The mailbox (mailbox.cpp).
KSTART_ROUTINE mailbox_worker;
KSERVICE_ROUTINE QORPXI_Isr;
IO_DPC_ROUTINE QORPXI_DpcForIsr;
// Sets the host status word and notifies the instrument.
void set_host_word(PDEVICE_EXTENSION ext, ULONG word);
// Drops the outgoing control records (stream requests not yet sent).
void drop_outgoing_controls(PDEVICE_EXTENSION ext);

// Stream channel (stream.cpp); its requests always pend.
NTSTATUS stream_read(PDEVICE_EXTENSION ext, PIRP irp);
NTSTATUS stream_write(PDEVICE_EXTENSION ext, PIRP irp);
void handle_control(PDEVICE_EXTENSION ext, PCONTROL_RECORD record);
void clean_stream(PDEVICE_EXTENSION ext);
void reset_stream(PDEVICE_EXTENSION ext);

// Registers channel (registers.cpp).
NTSTATUS directregs_read(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes);
NTSTATUS directregs_write(PDEVICE_EXTENSION ext, PIRP irp, ULONG_PTR& bytes);
void clean_registers(PDEVICE_EXTENSION ext, PFILE_OBJECT file);
// Releases the window's user mapping; the caller has checked that there is one.
void unmap_registers(PDEVICE_EXTENSION ext);
// Releases a user mapping still present when the instrument goes away.
void release_registers_mapping(PDEVICE_EXTENSION ext);
