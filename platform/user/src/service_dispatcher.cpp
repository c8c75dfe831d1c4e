// The service process's side. StartServiceCtrlDispatcherA's thread reads what qorsys sends: a
// start runs the service's main on a new thread; controls go to a handler thread of their own, so a
// handler may call SetServiceStatus, whose acknowledgement this reader delivers. The call returns
// once every started service has reported SERVICE_STOPPED and no handler is running.
#include <poll.h>
#include <strings.h>
#include <unistd.h>
#include <winsvc.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorbase/fd.h"
#include "qorsys/wire.h"
#include "service_link.h"

namespace qor::win::svc {
namespace {

// How long SetServiceStatus waits for the acknowledgement of one report before it gives up with
// ERROR_INVALID_HANDLE.
constexpr auto kStatusAckTimeout = std::chrono::seconds(30);

// One service of the caller's table. Its address doubles as the SERVICE_STATUS_HANDLE given out by
// register_handler, so an Entry must neither move nor be freed while its Dispatcher lives. name
// and main are set before the Dispatcher is published and not changed after, which is why they are
// read without the lock.
struct Entry {
    std::string name;
    LPSERVICE_MAIN_FUNCTIONA main = nullptr;
    // Guarded by Dispatcher::lock:
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handler_ex = nullptr;
    LPVOID context = nullptr;
    // Never goes back to false: a second start for the same entry is ignored.
    bool started = false;
    // Set by the reader once qorsys has accepted a SERVICE_STOPPED report, not when main returns.
    bool stopped = false;
    std::vector<std::string> args;  // kept alive for the argv given to main
    std::vector<char*> argv;
};

// State shared by the reader, the handler thread, the service main threads and callers of
// SetServiceStatus. Each holds it through a shared_ptr, since detached threads may outlive the
// StartServiceCtrlDispatcherA call that made it.
struct Dispatcher {
    int fd = -1;
    // Apart from lock, so that a send that blocks does not stop the reader from delivering
    // acknowledgements. Callers of send hold no other lock of this struct.
    std::mutex send_lock;  // one frame at a time on fd
    std::mutex lock;       // guards everything below and the guarded fields of entries
    std::condition_variable cv;
    std::vector<std::unique_ptr<Entry>> entries;
    // Ties a status report to its acknowledgement; taken under lock, so two reports under way do
    // not share a number.
    uint32_t next_seq = 1;
    std::map<uint32_t, Entry*> pending_stops;  // status reports of SERVICE_STOPPED awaiting an ack
    // Error code by sequence number: put in by the reader, taken out by the SetServiceStatus call
    // waiting for it.
    std::map<uint32_t, DWORD> acks;
    std::deque<std::pair<Entry*, DWORD>> controls;
    bool handling = false;  // a handler is running
    bool closed = false;    // the reader has ended; nothing more will be acknowledged

    bool send(uint32_t type, const std::vector<uint8_t>& payload) {
        std::lock_guard guard(send_lock);
        return qor::sys::send_frame(fd, type, payload.data(), uint32_t(payload.size()));
    }

    // Service names compare without regard to case. The caller holds lock; null means no such
    // service.
    Entry* find(const std::string& name) {
        for (auto& e : entries)
            if (::strcasecmp(e->name.c_str(), name.c_str()) == 0) return e.get();
        return nullptr;
    }

    // False while nothing has been started, or the dispatcher would end before its first start
    // arrives. Services never started do not count: with two entries, one started and stopped and
    // one untouched, the result is true. The caller holds lock.
    bool all_stopped() const {
        bool any = false;
        for (auto& e : entries) {
            if (e->started && !e->stopped) return false;
            any = any || e->started;
        }
        return any;
    }
};

std::mutex g_lock;  // guards g_current
// Set for the duration of one StartServiceCtrlDispatcherA call; a non-null value makes a second
// call fail.
std::shared_ptr<Dispatcher> g_current;

// Hands out a shared_ptr copy, so the Dispatcher stays alive for the caller even if the dispatcher
// call returns meanwhile.
std::shared_ptr<Dispatcher> current() {
    std::lock_guard lock(g_lock);
    return g_current;
}

// Runs the queued controls one at a time in order of arrival and reports each result to qorsys.
void handler_thread(std::shared_ptr<Dispatcher> d) {
    std::unique_lock lock(d->lock);
    for (;;) {
        d->cv.wait(lock, [&] { return d->closed || !d->controls.empty(); });
        // An empty queue here means closed is set. Controls queued before closing are still
        // handled first.
        if (d->controls.empty()) return;
        auto [entry, control] = d->controls.front();
        d->controls.pop_front();
        // Set in the same locked stretch as the pop. Otherwise read_loop could see an empty queue
        // and no running handler while a control is in hand, and return too early.
        d->handling = true;
        auto handler = entry->handler;
        auto handler_ex = entry->handler_ex;
        auto context = entry->context;
        // The handler may call SetServiceStatus or register again, and both take lock, which is
        // not recursive.
        lock.unlock();
        DWORD result = NO_ERROR;
        // An extended handler gets event type 0 and no event data. A plain handler returns
        // nothing, so its result stays NO_ERROR.
        if (handler_ex)
            result = handler_ex(control, 0, nullptr, context);
        else if (handler)
            handler(control);
        else
            result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        qor::sys::ErrorReply done{result};
        // Goes out while handling is still true, so read_loop does not see the work as finished,
        // and let the connection close, before the result is sent.
        d->send(qor::sys::kMsgServiceControlDone,
                std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&done), reinterpret_cast<uint8_t*>(&done + 1)));
        lock.lock();
        d->handling = false;
        d->cv.notify_all();
    }
}

// Starts the service's main once. strings holds the service name first and the start arguments
// after it, and becomes main's argv as a whole.
void start_main(const std::shared_ptr<Dispatcher>& d, Entry* e, std::vector<std::string> strings) {
    {
        std::lock_guard lock(d->lock);
        if (e->started) return;
        e->started = true;
        e->args = std::move(strings);
        // The pointers refer to the strings in e->args, which must not change from here on. For
        // "Svc" and "-x", argv holds those two and a closing null, so main gets an argument count
        // of 3 - 1 = 2.
        for (auto& a : e->args) e->argv.push_back(a.data());
        e->argv.push_back(nullptr);
    }
    auto main = e->main;
    // Detached because the end of a service is judged by its reported status. The captured d keeps
    // the entry and its argv alive as long as main runs.
    std::thread([d, e, main] { main(DWORD(e->argv.size() - 1), e->argv.data()); }).detach();
}

// Reads until every started service has stopped or qorsys goes away. True in the first case.
bool read_loop(const std::shared_ptr<Dispatcher>& d) {
    qor::sys::Frame frame;
    for (;;) {
        {
            // All stopped: like the handler on Windows' dispatcher thread, a running handler
            // finishes first; meanwhile its own status reports still need their acks.
            std::unique_lock lock(d->lock);
            while (d->all_stopped()) {
                if (!d->handling && d->controls.empty()) return true;
                // The condition variable cannot signal socket input, so the loop alternates: up to
                // 10 ms for a handler to finish, then a poll that does not wait. The lock is free
                // during the poll, and a ready frame leads on to recv_frame below.
                d->cv.wait_for(lock, std::chrono::milliseconds(10));
                lock.unlock();
                pollfd p{d->fd, POLLIN, 0};
                int ready = ::poll(&p, 1, 0);
                lock.lock();
                if (ready > 0) break;
            }
        }
        // A lost connection still counts as success if every started service had already stopped.
        if (!qor::sys::recv_frame(d->fd, frame)) {
            std::lock_guard lock(d->lock);
            return d->all_stopped();
        }
        std::vector<std::string> strings;
        if (frame.type == qor::sys::kMsgServiceStart) {
            qor::sys::ServiceStart head;
            // A frame that does not unpack, or that names no service, is skipped and reading goes
            // on.
            if (!qor::sys::unpack_with_strings(frame.payload, head, strings) || strings.empty()) continue;
            Entry* e;
            {
                std::lock_guard lock(d->lock);
                e = d->find(strings[0]);
            }
            if (e) start_main(d, e, std::move(strings));
        } else if (frame.type == qor::sys::kMsgServiceStatusAck &&
                   frame.payload.size() == sizeof(qor::sys::StatusAck)) {
            qor::sys::StatusAck ack;
            std::memcpy(&ack, frame.payload.data(), sizeof(ack));
            std::lock_guard lock(d->lock);
            d->acks[ack.seq] = ack.error;
            auto it = d->pending_stops.find(ack.seq);
            if (it != d->pending_stops.end()) {
                // A refused stop leaves the service counted as running, so the loop keeps reading.
                if (ack.error == NO_ERROR) it->second->stopped = true;
                d->pending_stops.erase(it);
            }
            d->cv.notify_all();
        } else if (frame.type == qor::sys::kMsgServiceControl) {
            qor::sys::ServiceControl head;
            if (!qor::sys::unpack_with_strings(frame.payload, head, strings) || strings.size() != 1) continue;
            std::lock_guard lock(d->lock);
            if (Entry* e = d->find(strings[0])) {
                // Only queued here. A handler run on this thread would wait in SetServiceStatus
                // for an acknowledgement that this thread alone can read.
                d->controls.emplace_back(e, head.control);
                d->cv.notify_all();
            }
        }
    }
}

// Compares addresses and never dereferences the handle, so a made-up value simply finds nothing.
// No lock is needed, as entries does not change after the Dispatcher is published.
Entry* entry_of(const std::shared_ptr<Dispatcher>& d, SERVICE_STATUS_HANDLE h) {
    if (!d) return nullptr;
    for (auto& e : d->entries)
        if (reinterpret_cast<SERVICE_STATUS_HANDLE>(e.get()) == h) return e.get();
    return nullptr;
}

// Shared by both exported calls, which pass exactly one kind of handler. Both fields are
// overwritten, so registering again replaces the earlier handler even if it was of the other kind.
SERVICE_STATUS_HANDLE register_handler(LPCSTR name, LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handler_ex,
                                       LPVOID context) {
    if (!name || (!handler && !handler_ex)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto d = current();
    if (!d) {
        ::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    std::lock_guard lock(d->lock);
    Entry* e = d->find(name);
    // A process of its own serves one service whatever name its code uses, as on Windows.
    if (!e && d->entries.size() == 1) e = d->entries[0].get();
    if (!e) {
        ::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    e->handler = handler;
    e->handler_ex = handler_ex;
    e->context = context;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(e);
}

}  // namespace
}  // namespace qor::win::svc

using namespace qor::win::svc;

// Checks the table, publishes the Dispatcher, attaches to qorsys with the service names, then
// stays in read_loop until the services end. The table ends at the entry with a null name.
QORWIN_API BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceName) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto d = std::make_shared<Dispatcher>();
        std::vector<std::string> names;
        for (auto* t = lpServiceStartTable; t->lpServiceName; ++t) {
            // Checked before g_current is touched, so a bad table leaves no trace.
            if (!t->lpServiceProc) {
                ::SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            auto e = std::make_unique<Entry>();
            e->name = t->lpServiceName;
            e->main = t->lpServiceProc;
            names.push_back(e->name);
            d->entries.push_back(std::move(e));
        }
        {
            std::lock_guard lock(g_lock);
            if (g_current) {
                ::SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
                return FALSE;
            }
            g_current = d;
        }
        // Unpublishes the Dispatcher on every way out from here. It stands after the check above,
        // so a refused second call does not clear the running dispatcher's pointer.
        struct Clear {
            ~Clear() {
                std::lock_guard lock(g_lock);
                g_current.reset();
            }
        } clear;
        d->fd = connect_as(qor::sys::ConnKind::ServiceDispatcher);
        if (d->fd < 0) {
            ::SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        qor::base::UniqueFd close_fd(d->fd);
        // The attach reply is read right here, before read_loop becomes the reader of this
        // connection.
        qor::sys::DispatcherAttach attach{uint32_t(names.size())};
        qor::sys::Frame reply;
        if (!d->send(qor::sys::kMsgDispatcherAttach, qor::sys::pack_with_strings(attach, names)) ||
            !qor::sys::recv_frame(d->fd, reply) || reply.type != qor::sys::kMsgDispatcherAttachReply ||
            reply.payload.size() != sizeof(qor::sys::ErrorReply)) {
            ::SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        qor::sys::ErrorReply attached;
        std::memcpy(&attached, reply.payload.data(), sizeof(attached));
        if (attached.error) {
            ::SetLastError(attached.error);
            return FALSE;
        }
        std::thread handlers(handler_thread, d);
        bool ok = read_loop(d);
        {
            std::lock_guard lock(d->lock);
            // Wakes the handler thread, which ends once its queue is empty, and any
            // SetServiceStatus call still waiting.
            d->closed = true;
            d->cv.notify_all();
        }
        // A handler still running when qorsys went away may be stuck; do not wait for it then.
        if (ok)
            handlers.join();
        else
            handlers.detach();
        if (!ok) ::SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return ok ? TRUE : FALSE;
    });
}

QORWIN_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR lpServiceName,
                                                                    LPHANDLER_FUNCTION lpHandlerProc) {
    return guarded<SERVICE_STATUS_HANDLE>(
        nullptr, [&] { return register_handler(lpServiceName, lpHandlerProc, nullptr, nullptr); });
}

QORWIN_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExA(LPCSTR lpServiceName,
                                                                      LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                                      LPVOID lpContext) {
    return guarded<SERVICE_STATUS_HANDLE>(
        nullptr, [&] { return register_handler(lpServiceName, nullptr, lpHandlerProc, lpContext); });
}

// Sends one report and blocks until the reader delivers its acknowledgement, so TRUE means that
// qorsys accepted the status. It may be called from main, a handler or another thread of the
// service, but not from the reader.
QORWIN_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto d = current();
        Entry* e = entry_of(d, hServiceStatus);
        if (!e) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (!lpServiceStatus) {
            ::SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        DWORD state = lpServiceStatus->dwCurrentState;
        // The states run from SERVICE_STOPPED (1) to SERVICE_PAUSED (7), so 0 and 8 are both
        // refused.
        if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) {
            ::SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        qor::sys::StatusReport report{};
        report.status.service_type = lpServiceStatus->dwServiceType;
        report.status.current_state = state;
        report.status.controls_accepted = lpServiceStatus->dwControlsAccepted;
        report.status.win32_exit_code = lpServiceStatus->dwWin32ExitCode;
        report.status.service_specific_exit_code = lpServiceStatus->dwServiceSpecificExitCode;
        report.status.check_point = lpServiceStatus->dwCheckPoint;
        report.status.wait_hint = lpServiceStatus->dwWaitHint;
        report.nstrings = 1;
        std::unique_lock lock(d->lock);
        if (d->closed) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        report.seq = d->next_seq++;
        // Entered before the send: the acknowledgement can arrive as soon as the frame is out, and
        // the reader must already find the entry to mark it stopped.
        if (state == SERVICE_STOPPED) d->pending_stops[report.seq] = e;
        lock.unlock();
        if (!d->send(qor::sys::kMsgServiceStatusReport, qor::sys::pack_with_strings(report, {e->name}))) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        lock.lock();
        bool acked = d->cv.wait_for(lock, kStatusAckTimeout, [&] { return d->closed || d->acks.count(report.seq); });
        // An acknowledgement that did arrive counts even if the reader has closed since, as
        // happens when this very stop ends read_loop.
        if (!acked || !d->acks.count(report.seq)) {
            d->pending_stops.erase(report.seq);
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        DWORD error = d->acks[report.seq];
        d->acks.erase(report.seq);
        if (error) {
            ::SetLastError(error);
            return FALSE;
        }
        return TRUE;
    });
}
