#include "scm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ntstatus.h>
#include <winsvc.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_path.h"
#include "kernel_port.h"
#include "pnp_host.h"
#include "errno_table.h"
#include "log.h"
#include "ntstatus_table.h"
#include "process_cmdline.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"
#include "registry_store.h"
#include "service_db.h"

extern char** environ;

namespace qor::scm {
namespace {

using qor::sys::logf;
using qor::sys::WireServiceStatus;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxRequest = 64 * 1024;  // an SCM request is a few names and a command line
constexpr DWORD kDefaultPipeTimeoutMs = 30000;
constexpr DWORD kDefaultKillTimeoutMs = 5000;

// One service process's dispatcher connection.
struct Link {
    // Borrowed from serve_dispatcher(); Link has no destructor that closes it.
    int fd = -1;
    pid_t pid = 0;
    std::mutex send_lock;     // one frame at a time on fd
    std::mutex control_lock;  // one control in flight at a time
    // Guarded by g.lock:
    bool closed = false;
    // A counter, not a flag, so nothing needs resetting: control_win32() notes the value before it
    // sends and waits for a different one.
    uint64_t controls_done = 0;
    DWORD last_control_error = 0;

    bool send(uint32_t type, const std::vector<uint8_t>& payload) {
        std::lock_guard lock(send_lock);
        return qor::sys::send_frame(fd, type, payload.data(), uint32_t(payload.size()));
    }
};

// Run-time state of one service; the configuration stays in the registry.
struct Runtime {
    // The name as configured, for logs and registry calls; the map key is its folded form.
    std::string name;
    WireServiceStatus status{};
    // Set by start_win32() and cleared by reap(). It can outlast SERVICE_STOPPED, because a
    // process may report that state and exit later.
    pid_t pid = 0;                        // the service process while it lives
    std::shared_ptr<Link> link;           // its dispatcher, once attached
    // The first entry is the service name, put there by start_win32().
    std::vector<std::string> start_args;  // handed to the dispatcher when it attaches
    // Counted over all sessions; a marked service stays while this is above zero.
    unsigned open_handles = 0;
    bool marked_for_delete = false;
};

// The thread that waits for one service process to end.
struct Reaper {
    std::thread thread;
    bool done = false;  // guarded by g().lock; set as the thread's last act
};

struct State {
    std::mutex lock;  // guards everything below and the guarded fields of every Link
    std::condition_variable changed;
    std::map<std::string, Runtime> services;  // by folded name
    std::list<Reaper> reapers;                // until joined (the list keeps each one in place)
    bool shutting_down = false;
};

State& g() {
    static State* s = new State;  // connection threads may outlive main's locals
    return *s;
}

using qor::base::fold;

// SERVICE_DRIVER is a mask over the driver types, so one common bit is enough.
bool is_driver(DWORD type) { return (type & SERVICE_DRIVER) != 0; }

// The remaining fields stay zero, so a stopped service shows no process and accepts no controls.
WireServiceStatus stopped_status(DWORD type, DWORD exit_code) {
    WireServiceStatus s{};
    s.service_type = type;
    s.current_state = SERVICE_STOPPED;
    s.win32_exit_code = exit_code;
    return s;
}

// The run-time record of a configured service, made on first use. Call with g().lock held.
Runtime& runtime_of(const ServiceConfig& config) {
    // try_emplace leaves an existing record alone, so looking a service up never resets its state.
    auto [it, inserted] = g().services.try_emplace(fold(config.name));
    if (inserted) {
        it->second.name = config.name;
        it->second.status = stopped_status(config.type, ERROR_SERVICE_NEVER_STARTED);
    }
    return it->second;
}

// A service marked for delete goes once it is stopped and its last handle is closed. Call with
// g().lock held; rt may be destroyed.
void delete_if_done(Runtime& rt) {
    if (!rt.marked_for_delete || rt.open_handles || rt.status.current_state != SERVICE_STOPPED) return;
    // Copied first, because the erase below destroys rt and the name in it.
    std::string name = rt.name;
    DWORD e = delete_service(name);
    logf("scm: service %s deleted (%lu)", name.c_str(), (unsigned long)e);
    g().services.erase(fold(name));
}

// The process of a service ended or lost its dispatcher: unless it said so, it stopped abnormally.
void mark_process_gone(Runtime& rt) {
    // A service that did report SERVICE_STOPPED keeps the exit code it gave.
    if (rt.status.current_state != SERVICE_STOPPED) {
        logf("scm: service %s ended without reporting SERVICE_STOPPED", rt.name.c_str());
        rt.status = stopped_status(rt.status.service_type, ERROR_PROCESS_ABORTED);
    }
    rt.status.controls_accepted = 0;
    rt.status.process_id = 0;
}

// A driver's load status as the service control manager reports it: the one translation, with
// what a failed driver start says otherwise and an unknown status as a general failure.
DWORD win32_error_of(int32_t status) {
    // These three are decided before the general table is asked, so its own answer for them is not
    // used.
    switch (uint32_t(status)) {
    case uint32_t(STATUS_NO_MEMORY): return ERROR_NO_SYSTEM_RESOURCES;
    case uint32_t(STATUS_NOT_IMPLEMENTED): return ERROR_NOT_SUPPORTED;
    case uint32_t(STATUS_IMAGE_ALREADY_LOADED): return ERROR_SERVICE_ALREADY_RUNNING;
    }
    DWORD e = qor::win::nt_status_to_win32(status);
    return e == qor::win::kErrorMrMidNotFound ? DWORD(ERROR_GEN_FAILURE) : e;
}

// Waits on g().changed until pred holds or the deadline passes; lock is g().lock.
template <class Pred>
bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred pred) {
    // Releases the lock while it sleeps and holds it again when pred runs and on return. At the
    // deadline the result is pred's last value, so a condition met at that very moment still
    // counts as success.
    return g().changed.wait_until(lock, deadline, pred);
}

// --- Service processes -------------------------------------------------------------------------

void reap(pid_t pid, std::string key, Reaper* self) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(g().lock);
    if (WIFSIGNALED(status))
        logf("scm: process %d killed by signal %d", int(pid), WTERMSIG(status));
    else
        logf("scm: process %d exited with %d", int(pid), WEXITSTATUS(status));
    auto it = g().services.find(key);
    if (it != g().services.end() && it->second.pid == pid) {
        it->second.pid = 0;
        mark_process_gone(it->second);
        delete_if_done(it->second);
    }
    g().changed.notify_all();
    self->done = true;
}

// Joins the reapers whose process has been seen to end: a service started again and again must
// not leave qorsys a finished thread, and its stack, per start.
void join_finished_reapers() {
    std::list<Reaper> finished;
    {
        std::lock_guard lock(g().lock);
        for (auto it = g().reapers.begin(); it != g().reapers.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), g().reapers, it);
            it = next;
        }
    }
    for (auto& r : finished) r.thread.join();
}

// Starts the program of a command line with the root's environment; a Win32 error or 0.
DWORD spawn(const std::vector<std::string>& argv, const std::string& program, pid_t& pid) {
    // The child gets its own session, /dev/null as standard input, an empty signal mask and
    // default actions for the three signals below.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
    sigset_t none, defaults;
    // A spawned process inherits the signal mask of the calling thread; the empty set keeps
    // signals blocked here from staying blocked in the service.
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so those that the service should find at their
    // default are named one by one.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pointers refer into argv's strings, which must outlive the spawn call; the closing null
    // ends the array.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno, and takes program as a path
    // without searching PATH.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    return qor::win::win32_from_errno(rc);
}

DWORD start_win32(const ServiceConfig& config, std::vector<std::string> args) {
    auto argv = qor::win::split_command_line(config.image_path);
    if (argv.empty()) return ERROR_FILE_NOT_FOUND;
    DWORD not_found = ERROR_FILE_NOT_FOUND;
    auto program = qor::win::resolve_program(argv[0], &not_found);
    if (!program) {
        logf("scm: service %s: program %s not found", config.name.c_str(), argv[0].c_str());
        return not_found;
    }
    std::string key = fold(config.name);
    join_finished_reapers();
    std::unique_lock lock(g().lock);
    Runtime& rt = runtime_of(config);
    // A process that stopped may still be on its way out; that does not hold up a new start.
    if (rt.status.current_state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    pid_t pid = 0;
    // Spawned under the lock, so the new process cannot attach before its pid is known here.
    if (DWORD e = spawn(argv, *program, pid)) {
        logf("scm: service %s: cannot run %s (%lu)", config.name.c_str(), program->c_str(), (unsigned long)e);
        return e;
    }
    rt.pid = pid;
    rt.link.reset();
    args.insert(args.begin(), config.name);
    rt.start_args = std::move(args);
    rt.status = WireServiceStatus{};
    rt.status.service_type = config.type;
    rt.status.current_state = SERVICE_START_PENDING;
    rt.status.wait_hint = 2000;
    rt.status.process_id = uint32_t(pid);
    // Under the lock: the reaper cannot finish before its thread is stored.
    Reaper& reaper = g().reapers.emplace_back();
    reaper.thread = std::thread(reap, pid, key, &reaper);
    logf("scm: service %s: started process %d: %s", config.name.c_str(), int(pid), config.image_path.c_str());

    DWORD timeout = control_setting("ServicesPipeTimeout", kDefaultPipeTimeoutMs);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    auto it = g().services.find(key);
    bool settled = wait_until(lock, deadline, [&] {
        it = g().services.find(key);
        return it == g().services.end() || it->second.pid != pid || it->second.link;
    });
    if (settled && it != g().services.end() && it->second.pid == pid) return ERROR_SUCCESS;
    if (!settled) {
        logf("scm: service %s: process %d did not connect within %lu ms", config.name.c_str(), int(pid),
             (unsigned long)timeout);
        ::kill(pid, SIGKILL);
    } else {
        logf("scm: service %s: process %d ended before it connected", config.name.c_str(), int(pid));
    }
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

DWORD start_driver(const ServiceConfig& config) {
    // Worked out first but judged only after the state, so a driver that is already running gets
    // ERROR_SERVICE_ALREADY_RUNNING even if its path no longer resolves.
    auto path = driver_host_path(config.image_path, config.name);
    {
        std::lock_guard lock(g().lock);
        Runtime& rt = runtime_of(config);
        if (rt.status.current_state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        if (!path) return ERROR_PATH_NOT_FOUND;
        rt.status = WireServiceStatus{};
        rt.status.service_type = config.type;
        // Claims the start. While the load runs without the lock, a second caller sees a state
        // other than SERVICE_STOPPED and is turned away.
        rt.status.current_state = SERVICE_START_PENDING;
    }
    // DriverEntry may take its time: no lock held.
    int32_t st = qor::sys::kernel_port::load_driver(config.name, *path);
    DWORD e = st >= 0 ? ERROR_SUCCESS : win32_error_of(st);
    logf("scm: driver %s: load %s: status 0x%08x", config.name.c_str(), path->c_str(), unsigned(st));
    std::lock_guard lock(g().lock);
    Runtime& rt = runtime_of(config);
    // Either result replaces SERVICE_START_PENDING, so a failed load can be tried again; its error
    // remains in the record as the exit code.
    if (e == ERROR_SUCCESS) {
        rt.status.current_state = SERVICE_RUNNING;
        rt.status.controls_accepted = SERVICE_ACCEPT_STOP;
    } else {
        rt.status = stopped_status(config.type, e);
    }
    g().changed.notify_all();
    return e;
}

DWORD start_service(const std::string& name, std::vector<std::string> args) {
    ServiceConfig config;
    // Read from the registry at each start, so a changed configuration takes effect the next time
    // the service starts.
    if (DWORD e = read_service(name, config)) return e;
    {
        std::lock_guard lock(g().lock);
        if (g().shutting_down) return ERROR_SHUTDOWN_IN_PROGRESS;
        Runtime& rt = runtime_of(config);
        if (rt.marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (config.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
        // An early answer only. The lock is released after this block, so start_driver() and
        // start_win32() test the state again when they claim the start.
        if (rt.status.current_state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    }
    // Start arguments are for service processes; a driver start drops them.
    if (is_driver(config.type)) return start_driver(config);
    return start_win32(config, std::move(args));
}

// Sends a control to a running service process and waits for its handler to return.
DWORD control_win32(const std::string& key, DWORD control) {
    // This shared reference keeps the Link alive if the dispatcher disconnects and the record
    // drops its own while we wait.
    std::shared_ptr<Link> link;
    std::string name;
    {
        std::lock_guard lock(g().lock);
        auto it = g().services.find(key);
        if (it == g().services.end() || !it->second.link) return ERROR_SERVICE_NOT_ACTIVE;
        link = it->second.link;
        name = it->second.name;
    }
    // Taken before g().lock and never while holding it: the holder may wait for a whole timeout,
    // and anyone blocked here with g().lock would stop all other service work.
    std::lock_guard one_at_a_time(link->control_lock);
    uint64_t done_before;
    {
        std::lock_guard lock(g().lock);
        // Read before sending, or a quick answer could be counted already and the wait would miss
        // it. With 7 read here, the answer makes it 8 and ends the wait.
        done_before = link->controls_done;
    }
    qor::sys::ServiceControl head{control, 1};
    if (!link->send(qor::sys::kMsgServiceControl, qor::sys::pack_with_strings(head, {name})))
        return ERROR_SERVICE_NOT_ACTIVE;
    DWORD timeout = control_setting("ServicesPipeTimeout", kDefaultPipeTimeoutMs);
    std::unique_lock lock(g().lock);
    bool done = wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout),
                           [&] { return link->closed || link->controls_done != done_before; });
    if (!done) {
        logf("scm: service %s: control %lu not handled within %lu ms", name.c_str(), (unsigned long)control,
             (unsigned long)timeout);
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // A process that ended while handling the control has handled it: it is stopped now.
    return link->controls_done != done_before ? link->last_control_error : ERROR_SUCCESS;
}

DWORD stop_driver(const ServiceConfig& config) {
    // Called without the lock, since the driver's unload code may take a while.
    int32_t st = qor::sys::kernel_port::unload_driver(config.name);
    logf("scm: driver %s: unload: status 0x%08x", config.name.c_str(), unsigned(st));
    if (uint32_t(st) == 0xC0000010) return ERROR_INVALID_SERVICE_CONTROL;  // no DriverUnload
    // On failure the record is left untouched, so the driver still shows its earlier state.
    if (st < 0) return win32_error_of(st);
    std::lock_guard lock(g().lock);
    Runtime& rt = runtime_of(config);
    rt.status = stopped_status(config.type, ERROR_SUCCESS);
    // The stop may have been the last thing a marked service waited for; rt must not be used after
    // this.
    delete_if_done(rt);
    return ERROR_SUCCESS;
}

// The right a control needs on the service handle, or 0 for a control no caller may send.
DWORD right_for_control(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    // 128 to 255 is the range for user-defined controls. SERVICE_CONTROL_SHUTDOWN is 5 and ends up
    // here with 0, so a client cannot send it.
    default: return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
    }
}

// The "accepted" bit a control needs; 0 for controls every running service takes.
DWORD accept_bit_for_control(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    // Reached by SERVICE_CONTROL_INTERROGATE and the user-defined controls, which
    // Session::control() then passes without an accept test.
    default: return 0;
    }
}

// --- Scm connections ---------------------------------------------------------------------------

struct Handle {
    // True for a handle to the manager itself, which has no key and counts toward no service's
    // open handles.
    bool manager = false;
    // A key and not a pointer, because the record may be erased while other code runs; each use
    // looks it up again.
    std::string key;  // folded service name
    // Specific rights only: the map functions below have already replaced the generic bits.
    DWORD access = 0;
};

// Adds the specific rights behind each generic one, then strips the generic bits. GENERIC_READ
// alone gives READ_CONTROL, enumerate and query-lock, plus SC_MANAGER_CONNECT, which each manager
// handle gets.
DWORD map_manager_access(DWORD a) {
    if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= SC_MANAGER_ALL_ACCESS;
    if (a & GENERIC_READ) a |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (a & GENERIC_WRITE) a |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (a & GENERIC_EXECUTE) a |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    return (a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED)) | SC_MANAGER_CONNECT;
}

// Works like map_manager_access() but adds no right of its own: a request for 0 gives a handle
// that can be closed and little else.
DWORD map_service_access(DWORD a) {
    if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= SERVICE_ALL_ACCESS;
    if (a & GENERIC_READ)
        a |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
             SERVICE_ENUMERATE_DEPENDENTS;
    if (a & GENERIC_WRITE) a |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    if (a & GENERIC_EXECUTE)
        a |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

bool valid_service_name(const std::string& name) {
    // A backslash would separate registry key levels, so a name with one could not stand for a
    // single key. The limit of 256 counts bytes.
    return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string::npos;
}

bool valid_service_type(DWORD type) {
    // Driver types must match exactly, while the process types may carry the interactive flag:
    // 0x110 reduces to 0x10 and passes, 0x101 reduces to 0x1 and fails. Own and share together,
    // 0x30, fail too.
    if (type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER) return true;
    DWORD base = type & ~DWORD(SERVICE_INTERACTIVE_PROCESS);
    return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// The handles of one client connection. serve_client() keeps it as a local and uses it from one
// thread, so handles_ needs no lock; the service records it refers to do.
class Session {
public:
    explicit Session(pid_t peer) : peer_(peer) {}
    // Gives back the handles that a client left open, so a client that vanishes does not hold up a
    // pending delete.
    ~Session() {
        std::lock_guard lock(g().lock);
        for (auto& [id, h] : handles_) release(h);
    }

    qor::sys::ScmReply handle(uint32_t type, const qor::sys::ScmRequest& rq, const std::vector<std::string>& strings) {
        qor::sys::ScmReply reply{};
        // dispatch() returns the error and fills the rest of the reply itself; a refused control
        // can thus carry both an error and a status.
        reply.error = dispatch(type, rq, strings, reply);
        return reply;
    }

private:
    DWORD dispatch(uint32_t type, const qor::sys::ScmRequest& rq, const std::vector<std::string>& s,
                   qor::sys::ScmReply& reply) {
        using namespace qor::sys;
        // The one request that needs no handle yet; the others start from one that this session
        // was given.
        if (type == kMsgScmOpenManager) {
            reply.handle = add({true, {}, map_manager_access(rq.access)});
            return ERROR_SUCCESS;
        }
        auto it = handles_.find(rq.handle);
        if (it == handles_.end()) return ERROR_INVALID_HANDLE;
        // A copy, so it stays usable after the close case erases the table entry.
        Handle h = it->second;
        switch (type) {
        case kMsgScmCreateService: return create(h, rq, s, reply);
        case kMsgScmOpenService: return open(h, rq, s, reply);
        case kMsgScmCloseHandle: {
            std::lock_guard lock(g().lock);
            release(h);
            handles_.erase(it);
            return ERROR_SUCCESS;
        }
        default: break;
        }
        // Create, open and close were dealt with above; what follows acts on a service, so a
        // manager handle is the wrong kind.
        if (h.manager) return ERROR_INVALID_HANDLE;
        switch (type) {
        case kMsgScmDeleteService: return remove(h);
        case kMsgScmStartService: return start(h, s);
        case kMsgScmControlService: return control(h, rq.control, reply);
        case kMsgScmQueryStatus: return query(h, reply);
        default: return ERROR_INVALID_FUNCTION;
        }
    }

    uint32_t add(Handle h) {
        // Ids belong to this session and count up, so a closed id is not handed out again right
        // away and finds nothing in handles_.
        uint32_t id = next_++;
        handles_.emplace(id, std::move(h));
        return id;
    }

    // Call with g().lock held.
    void release(const Handle& h) {
        if (h.manager) return;
        auto it = g().services.find(h.key);
        if (it == g().services.end()) return;
        if (it->second.open_handles) --it->second.open_handles;
        // Closing the last handle of a marked and stopped service deletes it here.
        delete_if_done(it->second);
    }

    DWORD open_service_handle(const ServiceConfig& config, DWORD access, qor::sys::ScmReply& reply) {
        // One lock covers both the lookup and the count, so the record cannot be erased between
        // them. release() takes back what is counted here.
        std::lock_guard lock(g().lock);
        Runtime& rt = runtime_of(config);
        ++rt.open_handles;
        reply.handle = add({false, fold(config.name), map_service_access(access)});
        return ERROR_SUCCESS;
    }

    DWORD create(const Handle& m, const qor::sys::ScmRequest& rq, const std::vector<std::string>& s,
                 qor::sys::ScmReply& reply) {
        if (!m.manager) return ERROR_INVALID_HANDLE;
        if (!(m.access & SC_MANAGER_CREATE_SERVICE)) return ERROR_ACCESS_DENIED;
        // The strings are, in order, the service name, the display name and the image path; an
        // empty display name falls back to the service name.
        if (s.size() != 3) return ERROR_INVALID_PARAMETER;
        ServiceConfig c;
        c.name = s[0];
        c.display_name = s[1].empty() ? s[0] : s[1];
        c.image_path = s[2];
        c.type = rq.service_type;
        c.start = rq.start_type;
        c.error_control = rq.error_control;
        if (!valid_service_name(c.name)) return ERROR_INVALID_NAME;
        if (!valid_service_type(c.type) || c.start > SERVICE_DISABLED || c.error_control > SERVICE_ERROR_CRITICAL ||
            c.image_path.empty())
            return ERROR_INVALID_PARAMETER;
        // Boot and system start are for drivers: boot() goes through those start types for drivers
        // only, so a process service with one of them would not be started.
        if (c.start <= SERVICE_SYSTEM_START && !is_driver(c.type)) return ERROR_INVALID_PARAMETER;
        {
            std::lock_guard lock(g().lock);
            auto it = g().services.find(fold(c.name));
            // A marked service is still in the registry until its last handle closes, so its name
            // is not free yet.
            if (it != g().services.end() && it->second.marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
        }
        if (DWORD e = create_service(c)) return e;
        logf("scm: pid %d created service %s type 0x%lx start %lu: %s", int(peer_), c.name.c_str(),
             (unsigned long)c.type, (unsigned long)c.start, c.image_path.c_str());
        return open_service_handle(c, rq.access, reply);
    }

    DWORD open(const Handle& m, const qor::sys::ScmRequest& rq, const std::vector<std::string>& s,
               qor::sys::ScmReply& reply) {
        if (!m.manager) return ERROR_INVALID_HANDLE;
        if (s.size() != 1) return ERROR_INVALID_PARAMETER;
        if (!valid_service_name(s[0])) return ERROR_INVALID_NAME;
        ServiceConfig c;
        if (DWORD e = read_service(s[0], c)) return e;
        return open_service_handle(c, rq.access, reply);
    }

    DWORD remove(const Handle& h) {
        if (!(h.access & DELETE)) return ERROR_ACCESS_DENIED;
        // Only sets the mark. The caller's own handle is still counted, so the deletion happens at
        // the earliest when that handle is closed, or later when the service stops.
        std::lock_guard lock(g().lock);
        auto it = g().services.find(h.key);
        if (it == g().services.end()) return ERROR_SERVICE_DOES_NOT_EXIST;
        if (it->second.marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
        it->second.marked_for_delete = true;
        logf("scm: pid %d marked service %s for delete", int(peer_), it->second.name.c_str());
        return ERROR_SUCCESS;
    }

    // Takes g().lock itself, so it must not be called with the lock held. An empty result means
    // that the record is gone; valid names are never empty.
    std::string name_of(const Handle& h) {
        std::lock_guard lock(g().lock);
        auto it = g().services.find(h.key);
        return it == g().services.end() ? std::string() : it->second.name;
    }

    DWORD start(const Handle& h, const std::vector<std::string>& args) {
        if (!(h.access & SERVICE_START)) return ERROR_ACCESS_DENIED;
        std::string name = name_of(h);
        if (name.empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
        logf("scm: pid %d starts service %s", int(peer_), name.c_str());
        DWORD e = start_service(name, args);
        if (e) logf("scm: service %s did not start (%lu)", name.c_str(), (unsigned long)e);
        return e;
    }

    DWORD control(const Handle& h, DWORD control, qor::sys::ScmReply& reply) {
        DWORD right = right_for_control(control);
        if (!right) return ERROR_INVALID_PARAMETER;
        if (!(h.access & right)) return ERROR_ACCESS_DENIED;
        std::string name = name_of(h);
        ServiceConfig config;
        if (name.empty() || read_service(name, config)) return ERROR_SERVICE_DOES_NOT_EXIST;
        DWORD e = ERROR_SUCCESS;
        {
            std::lock_guard lock(g().lock);
            Runtime& rt = runtime_of(config);
            // Filled in before the checks below, so a refused control still tells the client the
            // current state.
            reply.has_status = 1;
            reply.status = rt.status;
            DWORD state = rt.status.current_state;
            // The order decides the error: a stopped service is not active, one that is starting
            // or stopping cannot take controls now, and only then does it matter which controls it
            // accepts.
            if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
            if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
                return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            DWORD bit = accept_bit_for_control(control);
            if (bit && !(rt.status.controls_accepted & bit)) return ERROR_INVALID_SERVICE_CONTROL;
        }
        logf("scm: pid %d sends control %lu to service %s", int(peer_), (unsigned long)control, name.c_str());
        // The lock is free by now. The handler's status reports need it in serve_dispatcher(), so
        // holding it here would block the very answer being waited for.
        if (is_driver(config.type)) {
            // A driver takes a stop only; it has nothing else to answer.
            e = control == SERVICE_CONTROL_STOP ? stop_driver(config) : ERROR_INVALID_SERVICE_CONTROL;
        } else {
            e = control_win32(h.key, control);
        }
        std::lock_guard lock(g().lock);
        // Read again, because the service has probably reported a new state while it handled the
        // control.
        reply.status = runtime_of(config).status;
        return e;
    }

    DWORD query(const Handle& h, qor::sys::ScmReply& reply) {
        if (!(h.access & SERVICE_QUERY_STATUS)) return ERROR_ACCESS_DENIED;
        std::lock_guard lock(g().lock);
        auto it = g().services.find(h.key);
        if (it == g().services.end()) return ERROR_SERVICE_DOES_NOT_EXIST;
        reply.has_status = 1;
        // The last recorded status; the service process is not asked.
        reply.status = it->second.status;
        return ERROR_SUCCESS;
    }

    pid_t peer_;
    std::map<uint32_t, Handle> handles_;
    uint32_t next_ = 1;
};

// Reads one frame of at most `limit` payload bytes; a larger announcement ends the connection
// before anything is allocated for it.
bool recv_bounded(int fd, qor::sys::Frame& frame, uint32_t limit) {
    qor::sys::FrameHeader h{};
    ssize_t n;
    // MSG_PEEK leaves the header in the socket, so recv_frame() below still reads the whole frame
    // from its start.
    do n = ::recv(fd, &h, sizeof(h), MSG_PEEK | MSG_WAITALL);
    while (n < 0 && errno == EINTR);
    // A closed connection or a cut-off header gives fewer bytes and ends here too. A length equal
    // to the limit passes: with kMaxRequest, 65536 is read and 65537 is refused.
    if (n != ssize_t(sizeof(h)) || h.length > limit) return false;
    if (!qor::sys::recv_frame(fd, frame)) return false;
    frame.fds.clear();  // nobody passes descriptors to the SCM
    return true;
}

}  // namespace

void serve_client(int fd, pid_t peer) {
    // Its destructor runs on every return below and releases the client's handles.
    Session session(peer);
    qor::sys::Frame frame;
    while (recv_bounded(fd, frame, kMaxRequest)) {
        // Relies on the SCM message numbers lying together between these two; a new request has to
        // be numbered inside the range to get through.
        if (frame.type < qor::sys::kMsgScmOpenManager || frame.type > qor::sys::kMsgScmCloseHandle) {
            logf("scm: pid %d sent message 0x%x on an SCM connection; dropped", int(peer), frame.type);
            return;
        }
        qor::sys::ScmRequest rq{};
        std::vector<std::string> strings;
        // A request that cannot be unpacked ends the connection, while one that is merely refused
        // gets a reply with its error.
        if (!qor::sys::unpack_with_strings(frame.payload, rq, strings)) {
            logf("scm: pid %d sent a malformed request; dropped", int(peer));
            return;
        }
        qor::sys::ScmReply reply = session.handle(frame.type, rq, strings);
        if (!qor::sys::send_frame(fd, qor::sys::kMsgScmReply, &reply, sizeof(reply))) return;
    }
}

void serve_dispatcher(int fd, pid_t peer) {
    using namespace qor::sys;
    Frame frame;
    DispatcherAttach attach{};
    std::vector<std::string> names;
    if (!recv_bounded(fd, frame, kMaxRequest) || frame.type != kMsgDispatcherAttach ||
        !unpack_with_strings(frame.payload, attach, names) || names.empty()) {
        logf("scm: pid %d: malformed dispatcher attach; dropped", int(peer));
        return;
    }
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->pid = peer;
    std::string service;
    std::vector<std::string> args;
    {
        std::lock_guard lock(g().lock);
        for (auto& [key, rt] : g().services) {
            // The process must be the one that was spawned for this service, not attached yet and
            // still starting. Its pid alone is not enough: the loop below also wants the service
            // among the names it offers.
            if (rt.pid != peer || rt.link || rt.status.current_state != SERVICE_START_PENDING) continue;
            for (const auto& n : names)
                if (fold(n) == key) service = rt.name;
            if (service.empty()) continue;
            rt.link = link;
            // Copied under the lock, since they are sent after it is released.
            args = rt.start_args;
            break;
        }
        // Lets start_win32() see the new link and return.
        g().changed.notify_all();
    }
    if (service.empty()) {
        // Only a process the SCM started for one of these services may serve them.
        logf("scm: pid %d is no service process that qorsys started; dispatcher refused", int(peer));
        ErrorReply r{ERROR_FAILED_SERVICE_CONTROLLER_CONNECT};
        send_frame(fd, kMsgDispatcherAttachReply, &r, sizeof(r));
        return;
    }
    logf("scm: service %s: dispatcher of process %d connected", service.c_str(), int(peer));
    ErrorReply ok{ERROR_SUCCESS};
    // The vector takes the bytes from the start of ok up to one past its end, which is the whole
    // structure.
    link->send(kMsgDispatcherAttachReply,
               std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&ok), reinterpret_cast<uint8_t*>(&ok + 1)));
    // Follows the attach reply on the same connection, so the process learns that it was accepted
    // before it gets its start arguments.
    ServiceStart start{uint32_t(args.size())};
    link->send(kMsgServiceStart, pack_with_strings(start, args));

    while (recv_bounded(fd, frame, kMaxRequest)) {
        if (frame.type == kMsgServiceStatusReport) {
            StatusReport rep{};
            std::vector<std::string> s;
            // Leaves the loop instead of returning, so that the cleanup at the end still detaches
            // the service.
            if (!unpack_with_strings(frame.payload, rep, s) || s.size() != 1) break;
            StatusAck ack{rep.seq, ERROR_SUCCESS};
            {
                std::lock_guard lock(g().lock);
                auto it = g().services.find(fold(s[0]));
                // A connection may report only for the service it is attached to; after a restart
                // the record holds another link and a late report from the old process is refused.
                if (it == g().services.end() || it->second.link != link) {
                    ack.error = ERROR_INVALID_HANDLE;
                } else if (rep.status.current_state < SERVICE_STOPPED || rep.status.current_state > SERVICE_PAUSED) {
                    // The valid states run from SERVICE_STOPPED, 1, to SERVICE_PAUSED, 7; a value
                    // outside leaves the record unchanged.
                    ack.error = ERROR_INVALID_DATA;
                } else {
                    Runtime& rt = it->second;
                    if (rt.status.current_state != rep.status.current_state)
                        logf("scm: service %s reports state %u", rt.name.c_str(), rep.status.current_state);
                    rt.status = rep.status;
                    // Overwrites whatever process id the report carried with the peer's own, or 0
                    // once stopped.
                    rt.status.process_id = rep.status.current_state == SERVICE_STOPPED ? 0 : uint32_t(peer);
                    if (rep.status.current_state == SERVICE_STOPPED) rt.status.controls_accepted = 0;
                    g().changed.notify_all();
                }
            }
            if (!send_frame(fd, kMsgServiceStatusAck, &ack, sizeof(ack))) break;
        } else if (frame.type == kMsgServiceControlDone && frame.payload.size() == sizeof(ErrorReply)) {
            ErrorReply r;
            std::memcpy(&r, frame.payload.data(), sizeof(r));
            std::lock_guard lock(g().lock);
            // Stored under the same lock as the count, so a waiter that sees the new count also
            // sees the error that belongs to it.
            link->last_control_error = r.error;
            ++link->controls_done;
            g().changed.notify_all();
        } else {
            logf("scm: service %s: unexpected message 0x%x from its dispatcher; dropped", service.c_str(), frame.type);
            break;
        }
    }
    std::lock_guard lock(g().lock);
    // Releases a control_win32() that still waits for an answer from this process.
    link->closed = true;
    for (auto it = g().services.begin(); it != g().services.end();) {
        // The iterator moves on first, because delete_if_done() may erase this record; erasing
        // from a map leaves the other iterators valid.
        Runtime& rt = (it++)->second;
        if (rt.link != link) continue;
        // The pid is left for reap(), since the process can live on after its connection has
        // ended.
        rt.link.reset();
        mark_process_gone(rt);
        delete_if_done(rt);
    }
    logf("scm: dispatcher of process %d disconnected", int(peer));
    g().changed.notify_all();
}

// The error is passed on as it is, including ERROR_SERVICE_ALREADY_RUNNING, which binding_of()
// accepts when several devices share a service.
unsigned long start_for_device(const std::string& service) { return start_service(service, {}); }

void boot() {
    std::vector<ServiceConfig> all;
    if (DWORD e = list_services(all)) {
        logf("scm: cannot read the service database (%lu); nothing started at boot", (unsigned long)e);
        return;
    }
    // The start type is the outer loop, so all boot drivers are tried before the first system
    // driver, and those before the automatic ones. Within a type the order is that of
    // list_services().
    for (DWORD start : {SERVICE_BOOT_START, SERVICE_SYSTEM_START, SERVICE_AUTO_START}) {
        for (const auto& c : all) {
            if (!is_driver(c.type) || c.start != start) continue;
            DWORD e = start_driver(c);
            // A failure is logged and the loop goes on, so one bad driver does not keep the others
            // from loading.
            logf("scm: boot: driver %s %s (%lu)", c.name.c_str(), e ? "failed" : "loaded", (unsigned long)e);
        }
    }
    // Devices start before services, as on Windows: a service may open them.
    qor::sys::pnp_boot();
    for (const auto& c : all) {
        if (!(c.type & SERVICE_WIN32) || c.start != SERVICE_AUTO_START) continue;
        // Waits until the process connects or its time runs out, so the services start one after
        // another and a slow one delays those behind it.
        DWORD e = start_service(c.name, {});
        logf("scm: boot: service %s %s (%lu)", c.name.c_str(), e ? "failed" : "started", (unsigned long)e);
    }
}

void shutdown() {
    struct Target {
        std::shared_ptr<Link> link;
        std::string name;
        DWORD control;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lock(g().lock);
        g().shutting_down = true;
        for (auto& [key, rt] : g().services) {
            if (!rt.link || rt.status.current_state == SERVICE_STOPPED) continue;
            DWORD accepted = rt.status.controls_accepted;
            DWORD control = accepted & SERVICE_ACCEPT_SHUTDOWN ? SERVICE_CONTROL_SHUTDOWN
                            : accepted & SERVICE_ACCEPT_STOP   ? SERVICE_CONTROL_STOP
                                                               : 0;
            if (control) targets.push_back({rt.link, rt.name, control});
        }
    }
    for (auto& t : targets) {
        logf("scm: shutdown: control %lu to service %s", (unsigned long)t.control, t.name.c_str());
        qor::sys::ServiceControl head{t.control, 1};
        t.link->send(qor::sys::kMsgServiceControl, qor::sys::pack_with_strings(head, {t.name}));
    }
    DWORD timeout = control_setting("WaitToKillServiceTimeout", kDefaultKillTimeoutMs);
    std::list<Reaper> reapers;
    {
        std::unique_lock lock(g().lock);
        auto no_process = [] {
            for (auto& [key, rt] : g().services)
                if (rt.pid) return false;
            return true;
        };
        if (!wait_until(lock, Clock::now() + std::chrono::milliseconds(timeout), no_process)) {
            for (auto& [key, rt] : g().services) {
                if (!rt.pid) continue;
                logf("scm: shutdown: service %s did not end in %lu ms; killed", rt.name.c_str(),
                     (unsigned long)timeout);
                ::kill(rt.pid, SIGKILL);
            }
        }
        reapers.swap(g().reapers);
    }
    for (auto& r : reapers) r.thread.join();
    logf("scm: shutdown: drivers get their shutdown notification and are unloaded");
    qor::sys::kernel_port::shutdown();
    std::lock_guard lock(g().lock);
    for (auto& [key, rt] : g().services)
        if (is_driver(rt.status.service_type)) rt.status = stopped_status(rt.status.service_type, 0);
}

}  // namespace qor::scm
