// qor-sc: the service control manager from the command line, with the syntax and output of
// Windows' sc. The exit code is the Win32 error of the failing call (0 on success).
//
//   qor-sc [--root DIR] create NAME binPath= CMD [type= own|share|kernel|filesys|interact]
//          [start= boot|system|auto|demand|disabled] [error= normal|severe|critical|ignore]
//          [DisplayName= TEXT]
//   qor-sc [--root DIR] start NAME [ARGS...] | stop NAME | query NAME | delete NAME
#include <stdio.h>
#include <strings.h>
#include <winsvc.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qorbase/root.h"

namespace {

// Returns null for a code without a text, so the caller has to check. `failed` prints the bare
// number then.
const char* message_of(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    // The %1 is printed as it stands: `failed` passes the text as an argument to %s, not as the
    // format.
    case ERROR_BAD_EXE_FORMAT: return "%1 is not a valid Win32 application.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED:
        return "The service cannot be started, either because it is disabled or because it has no "
               "enabled devices associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
        return "The service process could not connect to the service controller.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_SHUTDOWN_IN_PROGRESS: return "A system shutdown is in progress.";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
    default: return nullptr;
    }
}

// Prints the failure in sc's layout and hands the code back, so a caller can report and return in
// one statement. GetLastError() passed as an argument is read before printf could change it.
int failed(const char* call, DWORD e) {
    const char* text = message_of(e);
    printf("[SC] %s FAILED %lu:\n\n", call, (unsigned long)e);
    if (text)
        printf("%s\n\n", text);
    else
        printf("Error %lu.\n\n", (unsigned long)e);
    return int(e);
}

// The interactive flag is masked out first, so 0x110 still reads as WIN32_OWN_PROCESS.
// print_status adds "(interactive)" itself. A type outside the list gives an empty name.
const char* type_name(DWORD t) {
    switch (t & ~DWORD(SERVICE_INTERACTIVE_PROCESS)) {
    case SERVICE_KERNEL_DRIVER: return "KERNEL_DRIVER";
    case SERVICE_FILE_SYSTEM_DRIVER: return "FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS: return "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS: return "WIN32_SHARE_PROCESS";
    default: return "";
    }
}

// States are numbered from 1, so the first entry only fills index 0. State 4 gives "RUNNING", and
// the bound keeps larger numbers out of the array.
const char* state_name(DWORD s) {
    static const char* names[] = {"",        "STOPPED",          "START_PENDING", "STOP_PENDING",
                                  "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return s < 8 ? names[s] : "";
}

// Shared by start, stop and query. The spacing is part of the output format, and the tests search
// for these exact strings. The type is hex without a prefix, so 0x10 shows as 10.
void print_status(const char* name, const SERVICE_STATUS& st) {
    printf("\nSERVICE_NAME: %s \n", name);
    printf("        TYPE               : %lx  %s%s\n", (unsigned long)st.dwServiceType, type_name(st.dwServiceType),
           st.dwServiceType & SERVICE_INTERACTIVE_PROCESS ? " (interactive)" : "");
    printf("        STATE              : %lu  %s\n", (unsigned long)st.dwCurrentState, state_name(st.dwCurrentState));
    // Each accepted-controls bit picks one of two words, so three words are printed even for a
    // stopped service.
    DWORD a = st.dwControlsAccepted;
    printf("                                (%s, %s, %s)\n", a & SERVICE_ACCEPT_STOP ? "STOPPABLE" : "NOT_STOPPABLE",
           a & SERVICE_ACCEPT_PAUSE_CONTINUE ? "PAUSABLE" : "NOT_PAUSABLE",
           a & SERVICE_ACCEPT_SHUTDOWN ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n", (unsigned long)st.dwWin32ExitCode,
           (unsigned long)st.dwWin32ExitCode);
    printf("        SERVICE_EXIT_CODE  : %lu  (0x%lx)\n", (unsigned long)st.dwServiceSpecificExitCode,
           (unsigned long)st.dwServiceSpecificExitCode);
    printf("        CHECKPOINT         : 0x%lx\n", (unsigned long)st.dwCheckPoint);
    printf("        WAIT_HINT          : 0x%lx\n", (unsigned long)st.dwWaitHint);
}

// Returns the error code as well as printing, so bad syntax ends with `return usage()` and exit
// code 87.
int usage() {
    printf(
        "DESCRIPTION:\n"
        "        qor-sc is a command line program used for communicating with the\n"
        "        Service Control Manager and services.\n"
        "USAGE:\n"
        "        qor-sc [--root DIR] <command> [service name] <option1> <option2>...\n\n"
        "        Commands: create, start, stop, query, delete.\n"
        "        create: qor-sc create NAME binPath= CMD [type= own|share|kernel|filesys|interact]\n"
        "                [start= boot|system|auto|demand|disabled] [error= normal|severe|critical|ignore]\n"
        "                [DisplayName= TEXT]\n"
        "NOTE: The option name includes the equal sign.\n"
        "      A space is required between the equal sign and the value.\n");
    return ERROR_INVALID_PARAMETER;
}

// The map orders its keys by case, so `find` could not ignore it and the table is walked instead.
// `out` keeps its value when nothing matches.
bool lookup(const std::map<std::string, DWORD>& table, const std::string& key, DWORD& out) {
    for (const auto& [name, value] : table)
        if (::strcasecmp(name.c_str(), key.c_str()) == 0) {
            out = value;
            return true;
        }
    return false;
}

// All options are checked before the service manager is opened, so a syntax error creates nothing
// and leaves no handle behind. When an option is repeated, the last one counts.
int create(const std::string& name, const std::vector<std::string>& opts) {
    static const std::map<std::string, DWORD> types = {
        {"own", SERVICE_WIN32_OWN_PROCESS},
        {"share", SERVICE_WIN32_SHARE_PROCESS},
        {"kernel", SERVICE_KERNEL_DRIVER},
        {"filesys", SERVICE_FILE_SYSTEM_DRIVER},
        {"interact", SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS}};
    static const std::map<std::string, DWORD> starts = {{"boot", SERVICE_BOOT_START},
                                                        {"system", SERVICE_SYSTEM_START},
                                                        {"auto", SERVICE_AUTO_START},
                                                        {"demand", SERVICE_DEMAND_START},
                                                        {"disabled", SERVICE_DISABLED}};
    static const std::map<std::string, DWORD> errors = {{"normal", SERVICE_ERROR_NORMAL},
                                                        {"severe", SERVICE_ERROR_SEVERE},
                                                        {"critical", SERVICE_ERROR_CRITICAL},
                                                        {"ignore", SERVICE_ERROR_IGNORE}};
    // These values apply when an option is left out: a process of its own, started on demand, with
    // normal error handling.
    DWORD type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_DEMAND_START, error = SERVICE_ERROR_NORMAL;
    std::string bin_path, display;
    // The flags tell an option that was not given from one given with an empty value, which the
    // strings alone cannot show.
    bool have_bin_path = false, have_display = false;
    for (size_t i = 0; i < opts.size(); ++i) {
        // "option= value" (sc's form) or "option=value".
        std::string opt = opts[i], value;
        // Splits at the first equal sign, so a value such as a command line may contain more of
        // them.
        auto eq = opt.find('=');
        if (eq == std::string::npos) return usage();
        // "type=own" carries its value in the same argument. In "type= own" the equal sign comes
        // last, so the value is the next argument, and `++i` keeps that from being read as an
        // option.
        if (eq + 1 < opt.size()) {
            value = opt.substr(eq + 1);
        } else {
            // An option such as "binPath=" at the very end has no value to take.
            if (i + 1 >= opts.size()) return usage();
            value = opts[++i];
        }
        // Leaves only the name. This has to follow the copy of the value, which it cuts off.
        opt.resize(eq);
        bool ok = true;
        if (::strcasecmp(opt.c_str(), "binPath") == 0) {
            bin_path = value;
            have_bin_path = true;
        } else if (::strcasecmp(opt.c_str(), "DisplayName") == 0) {
            display = value;
            have_display = true;
        } else if (::strcasecmp(opt.c_str(), "type") == 0) {
            ok = lookup(types, value, type);
        } else if (::strcasecmp(opt.c_str(), "start") == 0) {
            ok = lookup(starts, value, start);
        } else if (::strcasecmp(opt.c_str(), "error") == 0) {
            ok = lookup(errors, value, error);
        } else if (::strcasecmp(opt.c_str(), "obj") != 0 && ::strcasecmp(opt.c_str(), "password") != 0 &&
                   ::strcasecmp(opt.c_str(), "depend") != 0 && ::strcasecmp(opt.c_str(), "group") != 0) {
            // Reached for unknown names only. The values of obj, password, depend and group are
            // read past and not used: CreateServiceA gets nulls in those places.
            ok = false;
        }
        if (!ok) return usage();
    }
    if (!have_bin_path) return usage();
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!scm) return failed("OpenSCManager", GetLastError());
    // Without DisplayName= a null goes in, which Windows takes to mean the service name itself.
    SC_HANDLE s = CreateServiceA(scm, name.c_str(), have_display ? display.c_str() : nullptr, SERVICE_ALL_ACCESS, type,
                                 start, error, bin_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // The error is saved before the handles are closed, since closing them may replace the last
    // error.
    DWORD e = s ? 0 : GetLastError();
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    if (e) return failed("CreateService", e);
    printf("[SC] CreateService SUCCESS\n");
    return 0;
}

// Opens the service with `access`; prints sc's failure and returns its code when that fails.
int with_service(const std::string& name, DWORD access,
                 int (*body)(SC_HANDLE, const std::string&, const std::vector<std::string>&),
                 const std::vector<std::string>& args) {
    // Opening an existing service takes only the right to connect to the manager. The rights on
    // the service itself come from `access`.
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return failed("OpenSCManager", GetLastError());
    SC_HANDLE s = OpenServiceA(scm, name.c_str(), access);
    // `body` borrows the handle and must not close it. Its result is kept until both handles are
    // closed, so every path after a successful open cleans up.
    int rc = s ? body(s, name, args) : failed("OpenService", GetLastError());
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return rc;
}

// The pointers in `argv` refer to the strings in `args`, which live until the call returns. With
// no arguments a null is passed in place of the array.
int start(SC_HANDLE s, const std::string& name, const std::vector<std::string>& args) {
    std::vector<LPCSTR> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    if (!StartServiceA(s, DWORD(argv.size()), argv.empty() ? nullptr : argv.data()))
        return failed("StartService", GetLastError());
    // The extended query is used because plain SERVICE_STATUS has no process id. It needs
    // SERVICE_QUERY_STATUS, which main requests along with SERVICE_START.
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof(sp), &needed))
        return failed("QueryServiceStatusEx", GetLastError());
    SERVICE_STATUS st;
    // SERVICE_STATUS_PROCESS begins with the same seven fields in the same order as
    // SERVICE_STATUS, so copying its front part gives print_status what it needs.
    std::memcpy(&st, &sp, sizeof(st));
    print_status(name.c_str(), st);
    printf("        PID                : %lu\n", (unsigned long)sp.dwProcessId);
    printf("        FLAGS              : \n");
    return 0;
}

// ControlService fills `st` with the state right after the request. It may still be STOP_PENDING,
// because this does not wait for the service to end.
int stop(SC_HANDLE s, const std::string& name, const std::vector<std::string>&) {
    SERVICE_STATUS st{};
    if (!ControlService(s, SERVICE_CONTROL_STOP, &st)) return failed("ControlService", GetLastError());
    print_status(name.c_str(), st);
    return 0;
}

int query(SC_HANDLE s, const std::string& name, const std::vector<std::string>&) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s, &st)) return failed("QueryServiceStatus", GetLastError());
    print_status(name.c_str(), st);
    return 0;
}

// <stdio.h> declares another `remove`. The parameter type of with_service selects this one, so the
// signature must stay in line with it.
int remove(SC_HANDLE s, const std::string&, const std::vector<std::string>&) {
    if (!DeleteService(s)) return failed("DeleteService", GetLastError());
    printf("[SC] DeleteService SUCCESS\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --root is recognised only as the first argument. It is applied before any service call, then
    // removed, so that the command is at index 0 either way.
    if (args.size() >= 2 && args[0] == "--root") {
        qor::base::set_root(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    // Every command needs a service name, so "query" alone shows the usage text.
    if (args.size() < 2) return usage();
    std::string command = args[0], name = args[1];
    std::vector<std::string> rest(args.begin() + 2, args.end());
    int rc;
    // Each command asks for just the rights its function uses. Extra words after the name are
    // passed on by create and start; for stop, query and delete they lead to the usage text.
    if (::strcasecmp(command.c_str(), "create") == 0)
        rc = create(name, rest);
    else if (::strcasecmp(command.c_str(), "start") == 0)
        rc = with_service(name, SERVICE_START | SERVICE_QUERY_STATUS, start, rest);
    else if (::strcasecmp(command.c_str(), "stop") == 0 && rest.empty())
        rc = with_service(name, SERVICE_STOP | SERVICE_QUERY_STATUS, stop, rest);
    else if (::strcasecmp(command.c_str(), "query") == 0 && rest.empty())
        rc = with_service(name, SERVICE_QUERY_STATUS, query, rest);
    else if (::strcasecmp(command.c_str(), "delete") == 0 && rest.empty())
        rc = with_service(name, DELETE, remove, rest);
    else
        rc = usage();
    fflush(stdout);
    // Where exit statuses hold 8 bits, the shell sees the low byte: 1056 arrives as 32.
    return rc;
}
