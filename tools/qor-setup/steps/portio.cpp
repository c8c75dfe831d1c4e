// The port-I/O libraries the trigger manager's PCI scan loads: stand-ins for DirectIO and WinIo
// that reach the root's simulated machine. DirectIO is preferred by the scan when both are there.
#include <unistd.h>

#include "setup.h"

namespace {

bool install_portio(qor::setup::Context& ctx, std::string& error) {
    for (const char* name : {"DirectIOLib32.dll", "WinIo32.dll"}) {
        if (::access((ctx.lib_dir() + "/" + name).c_str(), R_OK) != 0) {
            ctx.note(std::string(name) + " not installed: it is not built in " + ctx.build_dir);
            continue;
        }
        if (!ctx.install_module(name, std::string("C:\\Windows\\System32\\") + name, error)) return false;
    }
    return true;
}

const qor::setup::Registration kPortIo{"portio", 130, install_portio};

}  // namespace
