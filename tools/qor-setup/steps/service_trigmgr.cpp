// The trigger manager service's program in System32 and the command line it is installed with.
// Installing the service itself is the program's own "/install", which reads that command line.
#include "registry_store.h"
#include "setup.h"

#include <unistd.h>

namespace {

constexpr const char* kProgram = "C:\\Windows\\System32\\QORPXITrigMgrSvc.exe";
constexpr const char* kServiceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc";

bool install_trigger_manager_service(qor::setup::Context& ctx, std::string& error) {
    // The program is built into bin/, beside the tools, not into lib/ with the modules. A build
    // of only some targets may lack it: say so and leave the service out rather than fail the
    // whole root.
    const std::string built = ctx.build_dir + "/bin/QORPXITrigMgrSvc.exe";
    if (::access(built.c_str(), R_OK) != 0) {
        ctx.note("not installing the trigger manager service: " + built + " is not built");
        return true;
    }
    if (!ctx.install_module("../bin/QORPXITrigMgrSvc.exe", kProgram, error)) return false;
    std::string command = std::string(kProgram) + " /run";
    DWORD rc = qor::win::reg::set_string(kServiceKey, "Service", command);
    if (rc != ERROR_SUCCESS) {
        error = "cannot write the Service value of " + std::string(kServiceKey) + " (error " + std::to_string(rc) + ")";
        return false;
    }
    ctx.note(std::string("trigger manager service program installed: ") + command);
    return true;
}

const qor::setup::Registration kTriggerManagerService{"service-trigmgr", 200, install_trigger_manager_service};

}  // namespace
