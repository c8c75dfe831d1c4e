// Locked pages mapped into the calling process. The pages must be shareable (a device's register
// window): qorsys passes their descriptor to the process of the request in progress, which maps
// it, so the process reaches the device with plain loads and stores. A view dies with its process.
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "devices.h"
#include "objects.h"
#include "qorsys/protocol_device.h"
#include "qorsys/wire.h"

namespace qor::kernel {
namespace {

thread_local Connection* t_connection = nullptr;

struct UserView {
    uint32_t pid;
    uint64_t start;  // page-aligned start of the view in the process
    uint32_t length;
};

std::mutex g_lock;
std::map<std::pair<uint32_t, uint64_t>, UserView> g_views;  // by process and returned address

}  // namespace

Connection* current_connection() { return t_connection; }
void set_current_connection(Connection* conn) { t_connection = conn; }

}  // namespace qor::kernel

using namespace qor::kernel;
using namespace qor::sys;

extern "C" {

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID base, ULONG,
                                         ULONG) {
    if (!mdl) return nullptr;
    PVOID va = MmGetMdlVirtualAddress(mdl);
    if (mode == KernelMode) return va;
    Connection* conn = current_connection();
    if (!conn || base) {
        debug_line("*** MmMapLockedPagesSpecifyCache: user mapping outside the caller's request");
        return nullptr;
    }
    int fd;
    uint64_t off;
    if (!shared_memory_of(va, mdl->ByteCount, &fd, &off)) {
        debug_line("*** MmMapLockedPagesSpecifyCache: the pages cannot be shared with a process");
        return nullptr;
    }
    uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    uint64_t delta = off % page;
    DevMapView view{off - delta, uint32_t(delta + mdl->ByteCount), 0};
    Frame answer;
    {
        std::lock_guard lock(conn->send_lock);
        if (!conn->fd || !send_frame(conn->fd.get(), kMsgDevMapView, &view, sizeof(view), &fd, 1)) return nullptr;
    }
    // The client answers before it reads anything else; its request is still in progress here.
    if (!recv_frame(conn->fd.get(), answer) || answer.type != kMsgDevMapped ||
        answer.payload.size() != sizeof(DevMapped)) {
        debug_line("*** MmMapLockedPagesSpecifyCache: the process did not map the view");
        return nullptr;
    }
    DevMapped mapped;
    std::memcpy(&mapped, answer.payload.data(), sizeof(mapped));
    if (!mapped.address) return nullptr;
    uint64_t user = mapped.address + delta;
    try {
        std::lock_guard lock(g_lock);
        g_views[{conn->who.pid, user}] = UserView{conn->who.pid, mapped.address, view.length};
    } catch (...) {
        return nullptr;
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    return reinterpret_cast<PVOID>(uintptr_t(user));
}

VOID NTAPI MmUnmapLockedPages(PVOID base, PMDL mdl) {
    if (!base || !mdl) return;
    if (base == MmGetMdlVirtualAddress(mdl)) return;  // a system address: nothing was mapped
    Connection* conn = current_connection();
    uint32_t pid = conn ? conn->who.pid : 0;
    UserView view;
    {
        std::lock_guard lock(g_lock);
        auto it = g_views.find({pid, uint64_t(reinterpret_cast<uintptr_t>(base))});
        if (it == g_views.end()) {
            bool elsewhere = false;
            for (auto& [key, v] : g_views) elsewhere |= key.second == reinterpret_cast<uintptr_t>(base);
            debug_line(elsewhere ? "*** MmUnmapLockedPages: the view belongs to another process; left mapped"
                                 : "*** MmUnmapLockedPages: no such view in the calling process");
            return;
        }
        view = it->second;
        g_views.erase(it);
    }
    // A process that is gone took its view with it; a closing one drops it as it reads; one in
    // the middle of its request drops it and says so before the request's reply.
    DevMapView msg{view.start, view.length, 0};
    {
        std::lock_guard lock(conn->send_lock);
        if (!conn->fd || !send_frame(conn->fd.get(), kMsgDevUnmapView, &msg, sizeof(msg))) return;
    }
    if (conn->closing) return;
    Frame answer;
    if (!recv_frame(conn->fd.get(), answer) || answer.type != kMsgDevMapped)
        debug_line("*** MmUnmapLockedPages: the process did not confirm the unmapping");
}

}  // extern "C"
