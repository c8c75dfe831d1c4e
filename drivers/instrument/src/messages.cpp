// The driver's message table (English), which the event log renders entries with. It carries every
// code of qorpxi.h, those the driver never writes as well, as the resource always has.
#include "qorkrnl/message_table.h"
#include "qorpxi.h"

// Constant data that turns an entry's ErrorCode into readable text; no code here runs. The system
// fills %1 with the driver or device name, so a driver's own strings start at %2. The one string
// log_text attaches therefore shows only through texts holding %2: with QORPXI_MSG_ERROR_TEXT and
// slot 3, the viewer prints "Slot 3: In Request state but no message to send." log_event attaches
// no string, so it suits codes whose text needs at most %1. The count 18 stands in both the
// declaration and the header and must change with the rows.
QOR_MESSAGE_TABLE(qorpxi_messages, 18) = {
    {QOR_MESSAGE_TABLE_MAGIC, 18, sizeof(QorMessageEntry)},
    {
        {ULONG(QORPXI_MSG_SUCCESS), 1033, 0, "Success message\r\n"},
        {ULONG(QORPXI_MSG_DRIVER_LOADED), 1033, 0, "The driver %1 loaded successfully.\r\n"},
        {ULONG(QORPXI_MSG_DRIVER_UNLOADED), 1033, 0, "The driver %1 unloaded successfully.\r\n"},
        {ULONG(QORPXI_MSG_DEVICE_CREATED), 1033, 0, "The device %1 was created successfully.\r\n"},
        {ULONG(QORPXI_MSG_DEVICE_ADDED), 1033, 0, "The device %1 was added successfully.\r\n"},
        {ULONG(QORPXI_MSG_INFORMATIONAL), 1033, 0, "Informational message\r\n"},
        {ULONG(QORPXI_MSG_INFO_TEXT), 1033, 0, "%2\r\n"},
        {ULONG(QORPXI_MSG_INFO_TEXT_2), 1033, 0, "%2\r\n"},
        {ULONG(QORPXI_MSG_INFO_TEXT_3), 1033, 0, "%2\r\n"},
        {ULONG(QORPXI_MSG_WARNING), 1033, 0, "Warning message\r\n"},
        {ULONG(QORPXI_MSG_WARNING_TEXT), 1033, 0, "%2\r\n"},
        {ULONG(QORPXI_MSG_NO_MEMORY), 1033, 0,
         "Not enough memory was available to allocate internal storage needed for the device %1.\r\n"},
        {ULONG(QORPXI_MSG_INTERNAL_ERROR), 1033, 0,
         "The driver for device %1 encountered an internal driver error.\r\n"},
        {ULONG(QORPXI_MSG_ERROR), 1033, 0, "Error message\r\n"},
        {ULONG(QORPXI_MSG_RESET_IN_PROGRESS), 1033, 0, "Reset message with IRP in progress.\r\n"},
        {ULONG(QORPXI_MSG_NO_DMA_ADAPTER), 1033, 0, "Could not get dma adapter.\r\n"},
        {ULONG(QORPXI_MSG_NO_COMMON_BUFFER), 1033, 0, "Could not allocate common dma buffer.\r\n"},
        {ULONG(QORPXI_MSG_ERROR_TEXT), 1033, 0, "%2\r\n"},
    }};
