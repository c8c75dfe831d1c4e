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
#include "qorbase/root.h"

namespace qor::kernel {
namespace {

std::mutex g_log_lock;

void make_dirs(const std::string& dir) {
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        path = dir.substr(0, pos);
        if (!path.empty()) ::mkdir(path.c_str(), 0755);
    }
}

// The log files stay open between records, so that a record costs one write: the few most recently
// written, by path (a process that makes root after root keeps only the latest ones open).
struct OpenLog {
    std::string path;
    qor::base::UniqueFd fd;
    uint64_t used = 0;
    std::chrono::steady_clock::time_point checked;  // when the file was last seen still linked
};
// How often an open log is checked for having been deleted (its root removed, say).
constexpr auto kRecheck = std::chrono::milliseconds(100);
constexpr size_t kOpenLogs = 4;
// Never destroyed: detached kernel threads may still log while the process exits.
auto& g_open = *new std::array<OpenLog, kOpenLogs>;  // guarded by g_log_lock
uint64_t g_uses = 0;

int open_append(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        make_dirs(path.substr(0, path.rfind('/')));
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    return fd;
}

// With g_log_lock held: the open descriptor of path, opened afresh when the file it had was found
// deleted; -1 when it cannot be opened.
int log_fd(const std::string& path) {
    auto now = std::chrono::steady_clock::now();
    OpenLog* slot = &g_open[0];
    for (OpenLog& o : g_open) {
        if (o.fd && o.path == path) {
            struct stat st;
            bool linked = now - o.checked < kRecheck || (::fstat(o.fd.get(), &st) == 0 && st.st_nlink > 0);
            if (linked) {
                if (now - o.checked >= kRecheck) o.checked = now;
                o.used = ++g_uses;
                return o.fd.get();
            }
            slot = &o;
            break;
        }
        if (o.used < slot->used) slot = &o;
    }
    slot->fd.reset(open_append(path));
    slot->path = slot->fd ? path : std::string();
    slot->used = ++g_uses;
    slot->checked = now;
    return slot->fd ? slot->fd.get() : -1;
}

// Appends text with one write, so concurrent writers never interleave inside a line.
void append_file(const std::string& path, const std::string& text) {
    std::lock_guard lock(g_log_lock);
    int fd = log_fd(path);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

void debug_text(const std::string& text) {
    auto r = qor::base::root();
    if (!r) {
        (void)!::write(2, text.data(), text.size());
        return;
    }
    append_file(*r + "/system/debug.log", text);
}

// The error log packet sits behind this header, which remembers who allocated it.
struct alignas(16) LogEntryHeader {
    uint32_t magic;
    uint32_t size;  // bytes of the packet
    std::string* source;
};
constexpr uint32_t kLogMagic = 0x45676f4c;

std::atomic<uint32_t> g_sequence{0};

}  // namespace

void debug_line(const std::string& text) { debug_text(text + "\n"); }

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

ULONG __cdecl DbgPrint(PCSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    debug_text(format(fmt, args, false));
    va_end(args);
    return STATUS_SUCCESS;
}

// Component and level filters are a debugger setting; everything is kept here.
ULONG __cdecl DbgPrintEx(ULONG, ULONG, PCSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    debug_text(format(fmt, args, false));
    va_end(args);
    return STATUS_SUCCESS;
}

PVOID NTAPI IoAllocateErrorLogEntry(PVOID io_object, UCHAR entry_size) {
    if (!io_object || entry_size < sizeof(IO_ERROR_LOG_PACKET) || entry_size > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    std::string source = service_name_of(io_object);
    if (source.empty()) return nullptr;
    auto h = static_cast<LogEntryHeader*>(std::calloc(1, sizeof(LogEntryHeader) + entry_size));
    if (!h) return nullptr;
    h->magic = kLogMagic;
    h->size = entry_size;
    h->source = new (std::nothrow) std::string(std::move(source));
    if (!h->source) {
        std::free(h);
        return nullptr;
    }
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
    delete h->source;
    std::free(h);
}

VOID NTAPI IoWriteErrorLogEntry(PVOID entry) {
    if (!entry) return;
    auto h = static_cast<LogEntryHeader*>(entry) - 1;
    if (h->magic != kLogMagic) {
        debug_line("*** IoWriteErrorLogEntry: not an error log entry");
        return;
    }
    auto p = static_cast<PIO_ERROR_LOG_PACKET>(entry);
    auto bytes = static_cast<const uint8_t*>(entry);
    eventlog::Record r;
    r.time_100ns = qor::base::clock::system_time_100ns();
    r.source = *h->source;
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
    size_t at = p->StringOffset;
    for (USHORT i = 0; i < p->NumberOfStrings && at + 1 < h->size; ++i) {
        size_t units = 0;
        auto s = reinterpret_cast<const WCHAR*>(bytes + at);
        while (at + (units + 1) * sizeof(WCHAR) <= h->size && s[units]) ++units;
        // memcpy: the strings need not be aligned within the packet.
        std::u16string copy(units, u'\0');
        std::memcpy(copy.data(), bytes + at, units * sizeof(WCHAR));
        r.strings.push_back(to_utf8(reinterpret_cast<const WCHAR*>(copy.data()), units));
        at += (units + 1) * sizeof(WCHAR);
    }
    if (auto root = qor::base::root()) {
        std::string line = eventlog::format_record(r);
        line += '\n';
        append_file(eventlog::log_path(*root), line);
    }
    IoFreeErrorLogEntry(entry);
}

}  // extern "C"
