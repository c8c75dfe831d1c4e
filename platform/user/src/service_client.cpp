// The SCM client calls. An OpenSCManagerA handle is one connection to qorsys; the service handles
// opened through it share that connection. Access checks and the service database live in qorsys.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <winsvc.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qorbase/fd.h"
#include "handle_table.h"
#include "qorsys/wire.h"
#include "service_link.h"

namespace qor::win::svc {
namespace {

// One socket to qorsys, shared by the manager handle and each service handle opened through it.
// Calls from several threads take turns, each holding the connection for a full request and reply.
class ScmConnection {
public:
    explicit ScmConnection(int fd) : conn_(fd), fd_(fd) {}

    // One request and its reply; false (last error set) when qorsys is gone.
    bool call(uint32_t type, const qor::sys::ScmRequest& rq, const std::vector<std::string>& strings,
              qor::sys::ScmReply& reply) {
        qor::sys::ScmRequest head = rq;
        // The count is taken from the list itself, so the header always agrees with the strings
        // packed behind it.
        head.nstrings = uint32_t(strings.size());
        auto payload = qor::sys::pack_with_strings(head, strings);
        qor::sys::Frame frame;
        // Held over both the send and the receive. If it were released between them, two threads
        // could each pick up the other's reply, as nothing in the reply checked here ties it to a
        // request.
        std::lock_guard lock(lock_);
        if (!qor::sys::send_frame(fd_, type, payload.data(), uint32_t(payload.size())) ||
            !qor::sys::recv_frame(fd_, frame) || frame.type != qor::sys::kMsgScmReply ||
            frame.payload.size() != sizeof(reply)) {
            ::SetLastError(RPC_S_SERVER_UNAVAILABLE);
            return false;
        }
        // The size was checked above, so the copy covers reply exactly. On failure reply is left
        // untouched, which callers that read it afterwards must allow for.
        std::memcpy(&reply, frame.payload.data(), sizeof(reply));
        return true;
    }

private:
    qor::base::UniqueFd conn_;
    int fd_;           // conn_'s descriptor
    std::mutex lock_;  // one request in flight per connection
};

// What an SC_HANDLE refers to: the number qorsys gave the object, the connection that number is
// valid on, and whether it is the manager or a service. The shared connection lives until its last
// object is gone, so service handles keep working after their manager handle is closed.
class ScObject : public qor::win::Object {
public:
    ScObject(std::shared_ptr<ScmConnection> conn, uint32_t remote, bool manager)
        : conn_(std::move(conn)), remote_(remote), manager_(manager) {}

    void on_close() override {
        qor::sys::ScmRequest rq{};
        rq.handle = remote_;
        qor::sys::ScmReply reply;
        // The result is dropped: the local handle goes away whether or not qorsys answers.
        conn_->call(qor::sys::kMsgScmCloseHandle, rq, {}, reply);
    }

    const std::shared_ptr<ScmConnection>& conn() const { return conn_; }
    uint32_t remote() const { return remote_; }
    bool manager() const { return manager_; }

private:
    std::shared_ptr<ScmConnection> conn_;
    uint32_t remote_;
    bool manager_;
};

std::shared_ptr<ScObject> lookup(SC_HANDLE h) {
    // A handle of another kind fails the cast and is treated like an unknown one. The returned
    // reference keeps the object alive for the rest of the call, even if another thread closes the
    // handle meanwhile.
    auto obj = std::dynamic_pointer_cast<ScObject>(qor::win::lookup_handle(h));
    if (!obj) ::SetLastError(ERROR_INVALID_HANDLE);
    return obj;
}

// A manager handle and a service name, as CreateServiceA and OpenServiceA take them.
std::shared_ptr<ScObject> lookup_manager(SC_HANDLE h, LPCSTR service_name) {
    auto obj = lookup(h);
    // The handle is judged before the name, so a service handle passed with a null name reports
    // ERROR_INVALID_HANDLE. A failed lookup passes both tests and returns null with the error
    // lookup() set.
    if (obj && !obj->manager()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (obj && !service_name) {
        ::SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    return obj;
}

// Sends a request on h's connection; false with the last error set when it fails.
bool request(const ScObject& h, uint32_t type, qor::sys::ScmRequest rq, const std::vector<std::string>& strings,
             qor::sys::ScmReply& reply) {
    // rq is a copy, so callers fill in only the fields their request needs and leave the handle to
    // this line.
    rq.handle = h.remote();
    // There are two ways to fail: call() sets the error when the exchange breaks down, while an
    // error inside the reply is qorsys refusing and becomes the last error as it is. In the second
    // case reply is filled in, which ControlService relies on.
    if (!h.conn()->call(type, rq, strings, reply)) return false;
    if (reply.error) {
        ::SetLastError(reply.error);
        return false;
    }
    return true;
}

// Copies the seven fields of SERVICE_STATUS. The process id is also in the reply but has no place
// here; QueryServiceStatusEx takes it separately.
void copy_status(const qor::sys::ScmReply& reply, LPSERVICE_STATUS out) {
    out->dwServiceType = reply.status.service_type;
    out->dwCurrentState = reply.status.current_state;
    out->dwControlsAccepted = reply.status.controls_accepted;
    out->dwWin32ExitCode = reply.status.win32_exit_code;
    out->dwServiceSpecificExitCode = reply.status.service_specific_exit_code;
    out->dwCheckPoint = reply.status.check_point;
    out->dwWaitHint = reply.status.wait_hint;
}

SC_HANDLE new_service_handle(const ScObject& manager, const qor::sys::ScmReply& reply) {
    // The service object shares the manager's connection because the number in the reply belongs
    // to that connection.
    HANDLE h = qor::win::insert_handle(std::make_shared<ScObject>(manager.conn(), reply.handle, false));
    if (!h) {
        // Give the number back, or qorsys counts the service as open for this connection's life.
        qor::sys::ScmRequest rq{};
        rq.handle = reply.handle;
        qor::sys::ScmReply ignored;
        manager.conn()->call(qor::sys::kMsgScmCloseHandle, rq, {}, ignored);
    }
    return h;
}

// Null, empty, ".", "localhost" and this host's own name count as local, with or without two
// leading backslashes: "\\localhost" is compared as "localhost".
bool is_local_machine(LPCSTR name) {
    if (!name || !*name) return true;
    if (name[0] == '\\' && name[1] == '\\') name += 2;
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts
    // it.
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    return std::strcmp(name, ".") == 0 || ::strcasecmp(name, "localhost") == 0 || ::strcasecmp(name, host) == 0;
}

}  // namespace
}  // namespace qor::win::svc

using namespace qor::win::svc;

// Opens a new connection for each call. The machine and database names are checked first, so a
// request that cannot succeed never reaches qorsys. A null database name means the active one.
QORWIN_API SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
    return guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        if (!is_local_machine(lpMachineName)) {
            ::SetLastError(RPC_S_SERVER_UNAVAILABLE);
            return nullptr;
        }
        if (lpDatabaseName && ::strcasecmp(lpDatabaseName, SERVICES_ACTIVE_DATABASEA) != 0) {
            ::SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
            return nullptr;
        }
        int fd = connect_as(qor::sys::ConnKind::Scm);
        if (fd < 0) {
            ::SetLastError(RPC_S_SERVER_UNAVAILABLE);
            return nullptr;
        }
        // The connection object takes over the descriptor here, so the early returns below need no
        // cleanup of their own.
        auto conn = std::make_shared<ScmConnection>(fd);
        qor::sys::ScmRequest rq{};
        rq.access = dwDesiredAccess;
        qor::sys::ScmReply reply;
        // Uses call() directly because request() needs an ScObject with a remote number, and this
        // reply is what supplies the first one.
        if (!conn->call(qor::sys::kMsgScmOpenManager, rq, {}, reply)) return nullptr;
        if (reply.error) {
            ::SetLastError(reply.error);
            return nullptr;
        }
        // If no handle can be made, the last reference to the connection goes with the object, so
        // there is no need to give the number back as new_service_handle() does.
        return qor::win::insert_handle(std::make_shared<ScObject>(conn, reply.handle, true));
    });
}

QORWIN_API SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                           DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                           DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                           LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                           LPCSTR lpPassword) {
    (void)lpLoadOrderGroup;
    (void)lpDependencies;
    (void)lpServiceStartName;
    (void)lpPassword;
    return guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        auto m = lookup_manager(hSCManager, lpServiceName);
        if (!m) return nullptr;
        if (!lpBinaryPathName || !*lpBinaryPathName) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Written before the request is sent, so the caller sees 0 even when qorsys then refuses.
        if (lpdwTagId) *lpdwTagId = 0;  // no load-order groups here: no tags
        qor::sys::ScmRequest rq{};
        rq.access = dwDesiredAccess;
        rq.service_type = dwServiceType;
        rq.start_type = dwStartType;
        rq.error_control = dwErrorControl;
        qor::sys::ScmReply reply;
        // The strings travel by position: service name, display name, binary path. A null display
        // name is sent as "" to keep the path in third place.
        if (!request(*m, qor::sys::kMsgScmCreateService, rq,
                     {lpServiceName, lpDisplayName ? lpDisplayName : "", lpBinaryPathName}, reply))
            return nullptr;
        return new_service_handle(*m, reply);
    });
}

QORWIN_API SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    return guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        auto m = lookup_manager(hSCManager, lpServiceName);
        if (!m) return nullptr;
        qor::sys::ScmRequest rq{};
        // The wanted access is only passed on; qorsys decides whether to grant it.
        rq.access = dwDesiredAccess;
        qor::sys::ScmReply reply;
        if (!request(*m, qor::sys::kMsgScmOpenService, rq, {lpServiceName}, reply)) return nullptr;
        return new_service_handle(*m, reply);
    });
}

QORWIN_API BOOL WINAPI DeleteService(SC_HANDLE hService) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto s = lookup(hService);
        qor::sys::ScmReply reply;
        // When lookup() fails, the && skips the request and the last error it set stands. The
        // reply carries nothing the caller needs.
        return s && request(*s, qor::sys::kMsgScmDeleteService, {}, {}, reply);
    });
}

QORWIN_API BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto s = lookup(hService);
        if (!s) return FALSE;
        std::vector<std::string> args;
        // A null vector is accepted when the count is 0; the service then starts with no extra
        // arguments.
        if (dwNumServiceArgs && !lpServiceArgVectors) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
            // The whole list is checked and copied before anything is sent, so a null entry in the
            // middle starts nothing.
            if (!lpServiceArgVectors[i]) {
                ::SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            args.emplace_back(lpServiceArgVectors[i]);
        }
        qor::sys::ScmReply reply;
        return request(*s, qor::sys::kMsgScmStartService, {}, args, reply);
    });
}

QORWIN_API BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto s = lookup(hService);
        if (!s) return FALSE;
        if (!lpServiceStatus) {
            ::SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        qor::sys::ScmRequest rq{};
        rq.control = dwControl;
        // Must be zeroed: if the exchange breaks down, call() leaves it alone, and has_status
        // below has to read as unset so that no stray status is copied out.
        qor::sys::ScmReply reply{};
        bool ok = request(*s, qor::sys::kMsgScmControlService, rq, {}, reply);
        // The status is filled in on success and for the refusals that come with one.
        if (reply.has_status) copy_status(reply, lpServiceStatus);
        return ok;
    });
}

QORWIN_API BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto s = lookup(hService);
        if (!s) return FALSE;
        if (!lpServiceStatus) {
            ::SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        qor::sys::ScmReply reply{};
        if (!request(*s, qor::sys::kMsgScmQueryStatus, {}, {}, reply)) return FALSE;
        // Reached only on success, so the caller's structure keeps its old contents on failure.
        copy_status(reply, lpServiceStatus);
        return TRUE;
    });
}

QORWIN_API BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                                            DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto s = lookup(hService);
        if (!s) return FALSE;
        if (InfoLevel != SC_STATUS_PROCESS_INFO) {
            ::SetLastError(ERROR_INVALID_LEVEL);
            return FALSE;
        }
        if (!pcbBytesNeeded) {
            ::SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // This is also how a caller asks for the size: a null buffer with size 0 gets the needed
        // bytes and ERROR_INSUFFICIENT_BUFFER, then calls again. The test comes before the
        // request, so asking costs no exchange with qorsys.
        if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
            *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        qor::sys::ScmReply reply{};
        if (!request(*s, qor::sys::kMsgScmQueryStatus, {}, {}, reply)) return FALSE;
        SERVICE_STATUS status;
        copy_status(reply, &status);
        SERVICE_STATUS_PROCESS out;
        // SERVICE_STATUS is seven DWORDs, so this fills the first 28 of the 36 bytes; the process
        // id and flags after it are set by hand.
        std::memcpy(&out, &status, sizeof(status));  // the same fields lead both structures
        out.dwProcessId = reply.status.process_id;
        out.dwServiceFlags = 0;
        // The result is built in a local and copied as bytes, because lpBuffer is a byte pointer
        // and need not be aligned for the structure.
        std::memcpy(lpBuffer, &out, sizeof(out));
        return TRUE;
    });
}

QORWIN_API BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        // The lookup makes sure this is a service or manager handle, so a handle of another kind
        // is refused with ERROR_INVALID_HANDLE instead of being removed from the shared table.
        if (!lookup(hSCObject)) return FALSE;
        return qor::win::remove_handle(hSCObject) ? TRUE : FALSE;
    });
}
