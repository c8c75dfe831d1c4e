// The kernel debugger's output (<root>/system/debug.log) and the error log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "qorkrnl/eventlog_record.h"
#include "internal.h"
#include "objects.h"
#include "qorbase/clock.h"
#include "qorbase/fd.h"
#include "qorbase/log_file.h"
#include "qorbase/root.h"

namespace qor::kernel {
namespace {

// Appends text to two files under the root: debug prints go to one, formatted error log records to
// the other. A driver gets an error log entry, fills it in, then either writes it, which also
// frees it, or frees it unwritten. A hidden header just before the packet carries its size and
// source name from allocation to those two calls. Both logs share one append routine and its lock.
std::mutex g_log_lock;

void make_dirs(const std::string& dir) {
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (!path.empty()) ::mkdir(path.c_str(), qor::base::kOwnerDirMode);
    }
}

// The log files stay open between records, so that a record costs one write: the few most recently
// written, by path (a process that makes root after root keeps only the latest ones open). Each
// stays bounded, rolled over as qor::base::append_log does.
struct OpenLog {
    std::string path;
    qor::base::UniqueFd fd;
    uint64_t used = 0;
    uint64_t size = 0;  // as last seen plus what was written since; other writers' records show at a check
    std::chrono::steady_clock::time_point checked;  // when the file was last seen still at path
};
// How often an open log is checked for having been deleted (its root removed, say) or rolled over
// by another writer.
constexpr auto kRecheck = std::chrono::milliseconds(100);
constexpr size_t kOpenLogs = 4;
// Never destroyed: detached kernel threads may still log while the process exits.
auto& g_open = *new std::array<OpenLog, kOpenLogs>;  // guarded by g_log_lock
uint64_t g_uses = 0;

uint64_t size_of(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// With g_log_lock held: the open descriptor of path with room for `adding` more bytes, opened
// afresh when the file it had was found deleted or rolled over; -1 when it cannot be opened.
int log_fd(const std::string& path, size_t adding) {
    auto now = std::chrono::steady_clock::now();
    OpenLog* slot = nullptr;
    OpenLog* oldest = &g_open[0];
    for (OpenLog& o : g_open) {
        if (o.fd && o.path == path) {
            slot = &o;
            break;
        }
        if (o.used < oldest->used) oldest = &o;
    }
    if (slot && now - slot->checked >= kRecheck) {
        if (!qor::base::is_log_at(slot->fd.get(), path)) slot->fd.reset();
        slot->checked = now;
        if (slot->fd) slot->size = size_of(slot->fd.get());
    }
    if (!slot || !slot->fd) {
        if (!slot) slot = oldest;
        slot->fd = qor::base::open_log(path);
        if (!slot->fd) {
            make_dirs(path.substr(0, path.rfind('/')));
            slot->fd = qor::base::open_log(path);
        }
        slot->path = slot->fd ? path : std::string();
        slot->checked = now;
        slot->size = slot->fd ? size_of(slot->fd.get()) : 0;
    }
    slot->used = ++g_uses;
    if (!slot->fd) return -1;
    if (slot->size > 0 && slot->size + adding > qor::base::kLogFileLimit) {
        if (!qor::base::make_room_in_log(slot->fd, path, adding)) {
            slot->path.clear();
            return -1;
        }
        slot->size = size_of(slot->fd.get());
    }
    slot->size += adding;
    return slot->fd.get();
}

// What the writers keep from one record to the next, so that a record allocates nothing once they
// have grown to its size: the root last written for and its two logs, and the event record and
// its line. Guarded by g_log_lock; never destroyed, as g_open.
struct Kept {
    std::string root;
    std::string debug;
    std::string events;
    eventlog::Record record;
    std::string line;
};
auto& g_kept = *new Kept;

// With g_log_lock held: the current root's logs in g_kept; false when no root is set.
bool find_logs() {
    auto root = qor::base::root_view();
    if (!root) return false;
    if (*root != g_kept.root) {
        g_kept.root = *root;
        g_kept.debug = g_kept.root + "/system/debug.log";
        g_kept.events = eventlog::log_path(g_kept.root);
    }
    return true;
}

// With g_log_lock held: text appended with one write, so concurrent writers never interleave
// inside a line.
void append_file(const std::string& path, const char* text, size_t size) {
    int fd = log_fd(path, size);
    if (fd < 0) return;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, text + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

void debug_text(const char* text, size_t size) {
    std::lock_guard lock(g_log_lock);
    if (find_logs())
        append_file(g_kept.debug, text, size);
    else
        (void)!::write(2, text, size);
}

// A debugger line formatted on the stack; one too long for it, on the heap.
void debug_print(const char* fmt, va_list args) {
    char line[512];
    TextOut out(line, sizeof(line) - 1);
    format_to(out, fmt, args, false);
    if (out.fits()) {
        debug_text(line, out.size());
        return;
    }
    std::string text = format(fmt, args, false);
    debug_text(text.data(), text.size());
}

// The error log packet sits behind this header, which remembers who allocated it; the source's
// name follows the packet.
struct alignas(16) LogEntryHeader {
    uint32_t magic;
    uint32_t size;         // bytes of the packet
    uint32_t source_size;  // bytes of the name after it
};
constexpr uint32_t kLogMagic = 0x45676f4c;

std::atomic<uint32_t> g_sequence{0};

// The record of an entry (its header checked), in r's kept storage.
void fill_record(eventlog::Record& r, PVOID entry, int64_t time_100ns) {
    auto h = static_cast<const LogEntryHeader*>(entry) - 1;
    auto p = static_cast<PIO_ERROR_LOG_PACKET>(entry);
    auto bytes = static_cast<const uint8_t*>(entry);
    r.time_100ns = time_100ns;
    r.source.assign(reinterpret_cast<const char*>(bytes) + h->size, h->source_size);
    r.event_id = uint32_t(p->ErrorCode);
    r.category = p->EventCategory;
    r.unique_value = p->UniqueErrorValue;
    r.final_status = uint32_t(p->FinalStatus);
    r.major_function = p->MajorFunctionCode;
    r.sequence = p->SequenceNumber ? p->SequenceNumber : ++g_sequence;
    r.ioctl = p->IoControlCode;
    // Everything the packet claims is checked against what was allocated.
    size_t dump_at = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    size_t dump = std::min<size_t>(p->DumpDataSize, h->size - dump_at);
    r.dump.assign(bytes + dump_at, bytes + dump_at + dump);
    size_t at = p->StringOffset, count = 0;
    for (USHORT i = 0; i < p->NumberOfStrings && at + 1 < h->size; ++i) {
        // Copied out unit by unit: the strings need not be aligned within the packet.
        WCHAR units[ERROR_LOG_MAXIMUM_SIZE / sizeof(WCHAR)];
        size_t n = 0;
        while (at + (n + 1) * sizeof(WCHAR) <= h->size) {
            std::memcpy(&units[n], bytes + at + n * sizeof(WCHAR), sizeof(WCHAR));
            if (!units[n]) break;
            ++n;
        }
        if (r.strings.size() <= count) r.strings.emplace_back();
        std::string& text = r.strings[count++];
        text.clear();
        append_utf8(units, n, [&text](const char* b, size_t k) { text.append(b, k); });
        at += (n + 1) * sizeof(WCHAR);
    }
    r.strings.resize(count);
}

}  // namespace

void debug_line(const std::string& text) {
    std::string line = text + "\n";
    debug_text(line.data(), line.size());
}

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

ULONG __cdecl DbgPrint(PCSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    debug_print(fmt, args);
    va_end(args);
    return STATUS_SUCCESS;
}

// Component and level filters are a debugger setting; everything is kept here.
ULONG __cdecl DbgPrintEx(ULONG, ULONG, PCSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    debug_print(fmt, args);
    va_end(args);
    return STATUS_SUCCESS;
}

PVOID NTAPI IoAllocateErrorLogEntry(PVOID io_object, UCHAR entry_size) {
    if (!io_object || entry_size < sizeof(IO_ERROR_LOG_PACKET) || entry_size > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    std::string source = service_name_of(io_object);
    if (source.empty()) return nullptr;
    auto h = static_cast<LogEntryHeader*>(std::calloc(1, sizeof(LogEntryHeader) + entry_size + source.size()));
    if (!h) return nullptr;
    h->magic = kLogMagic;
    h->size = entry_size;
    h->source_size = uint32_t(source.size());
    std::memcpy(reinterpret_cast<char*>(h + 1) + entry_size, source.data(), source.size());
    return h + 1;
}

VOID NTAPI IoFreeErrorLogEntry(PVOID entry) {
    if (!entry) return;
    auto h = static_cast<LogEntryHeader*>(entry) - 1;
    if (h->magic != kLogMagic) {
        debug_line("*** IoFreeErrorLogEntry: not an error log entry");
        return;
    }
    h->magic = 0;
    std::free(h);
}

VOID NTAPI IoWriteErrorLogEntry(PVOID entry) {
    if (!entry) return;
    auto h = static_cast<LogEntryHeader*>(entry) - 1;
    if (h->magic != kLogMagic) {
        debug_line("*** IoWriteErrorLogEntry: not an error log entry");
        return;
    }
    int64_t time_100ns = qor::base::clock::system_time_100ns();
    {
        std::lock_guard lock(g_log_lock);
        fill_record(g_kept.record, entry, time_100ns);
        if (find_logs()) {
            g_kept.line.clear();
            eventlog::append_record(g_kept.line, g_kept.record);
            g_kept.line += '\n';
            append_file(g_kept.events, g_kept.line.data(), g_kept.line.size());
        }
    }
    IoFreeErrorLogEntry(entry);
}

}  // extern "C"
