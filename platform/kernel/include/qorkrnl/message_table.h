// A driver's message table resource: the texts the event viewer shows for its event-log entries.
// On Windows it is an RT_MESSAGETABLE resource compiled from a .mc file; here a driver places one
// table in the ELF section ".qormsg" of its module, and qor-eventlog reads it from the file on disk
// to render entries (%1 the driver or device, %2 onward the entry's insertion strings).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QOR_MESSAGE_TABLE_SECTION ".qormsg"
#define QOR_MESSAGE_TABLE_MAGIC "QORMSG1"
#define QOR_MESSAGE_TEXT_BYTES 120

typedef struct QorMessageEntry {
    uint32_t id;        // the message code, as written into an entry's ErrorCode
    uint16_t language;  // 1033: English
    uint16_t reserved;
    char text[QOR_MESSAGE_TEXT_BYTES];  // zero-terminated, ends with "\r\n" as in the resource
} QorMessageEntry;

typedef struct QorMessageTableHeader {
    char magic[8];  // QOR_MESSAGE_TABLE_MAGIC
    uint32_t count;
    uint32_t entry_size;  // sizeof(QorMessageEntry)
} QorMessageTableHeader;

#ifdef __cplusplus
// One table per module: QOR_MESSAGE_TABLE(name, N) = {{magic, N, sizeof(QorMessageEntry)}, {...}};
template <size_t N>
struct QorMessageTable {
    QorMessageTableHeader header;
    QorMessageEntry entries[N];
};
#define QOR_MESSAGE_TABLE(name, n)        \
    extern const QorMessageTable<n> name; \
    __attribute__((section(QOR_MESSAGE_TABLE_SECTION), used)) const QorMessageTable<n> name
#endif
