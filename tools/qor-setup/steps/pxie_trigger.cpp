// The PXI Express trigger manager in System32, where applications load it.
#include <sys/stat.h>

#include "setup.h"

namespace {

bool install_pxie_trigger_manager(qor::setup::Context& ctx, std::string& error) {
    struct stat st;
    if (::stat((ctx.lib_dir() + "/QORPXIeTMDu.dll").c_str(), &st) != 0) {
        ctx.note("QORPXIeTMDu.dll not installed: it is not built in " + ctx.build_dir);
        return true;
    }
    return ctx.install_module("QORPXIeTMDu.dll", "C:\\Windows\\System32\\QORPXIeTMDu.dll", error);
}

const qor::setup::Registration kPxieTriggerManager{"pxie-trigmgr", 130, install_pxie_trigger_manager};

}  // namespace
