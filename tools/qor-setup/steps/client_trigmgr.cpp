// The trigger manager client library in System32, where applications and pxitrig load it.
#include <sys/stat.h>

#include "setup.h"

namespace {

bool install_trigger_client(qor::setup::Context& ctx, std::string& error) {
    struct stat st;
    if (::stat((ctx.lib_dir() + "/QORPXITrigMgr.dll").c_str(), &st) != 0) {
        ctx.note("QORPXITrigMgr.dll not installed: it is not built in " + ctx.build_dir);
        return true;
    }
    return ctx.install_module("QORPXITrigMgr.dll", "C:\\Windows\\System32\\QORPXITrigMgr.dll", error);
}

const qor::setup::Registration kTriggerClient{"client-trigmgr", 120, install_trigger_client};

}  // namespace
