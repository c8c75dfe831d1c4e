// Windows' sc: our qor-sc as C:\Windows\System32\sc.exe, so a command line "sc ..." finds it.
#include <sys/stat.h>

#include "setup.h"

namespace {

bool install_sc(qor::setup::Context& ctx, std::string& error) {
    // The tool is an executable of the build's bin/, beside qor-setup, not a module of lib/.
    const std::string built = "../bin/qor-sc";
    struct stat st;
    if (::stat((ctx.lib_dir() + "/" + built).c_str(), &st) != 0) {
        ctx.note("sc.exe not installed: qor-sc is not built in " + ctx.build_dir);
        return true;
    }
    if (!ctx.install_module(built, "C:\\Windows\\System32\\sc.exe", error)) return false;
    return true;
}

const qor::setup::Registration kSc{"sc", 110, install_sc};

}  // namespace
