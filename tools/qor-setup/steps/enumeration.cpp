// The chassis and peripheral enumeration DLLs in System32, where the PXI resource manager loads
// them; each only when it is built.
#include <sys/stat.h>

#include "setup.h"

namespace {

bool install_enumeration(qor::setup::Context& ctx, std::string& error) {
    for (const std::string name : {"QORPXIeC.dll", "QORPXIeP.dll"}) {
        struct stat st;
        if (::stat((ctx.lib_dir() + "/" + name).c_str(), &st) != 0) {
            ctx.note(name + " not installed: it is not built in " + ctx.build_dir);
            continue;
        }
        if (!ctx.install_module(name, "C:\\Windows\\System32\\" + name, error)) return false;
    }
    return true;
}

const qor::setup::Registration kEnumeration{"enumeration", 140, install_enumeration};

}  // namespace
