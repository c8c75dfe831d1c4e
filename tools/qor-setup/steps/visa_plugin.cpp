// The VISA PXI plug-in in System32, where VISA libraries (libqorvisa among them) load it from;
// only when it is built.
#include <sys/stat.h>

#include "setup.h"

namespace {

bool install_visa_plugin(qor::setup::Context& ctx, std::string& error) {
    const std::string name = "QORPXIeVISA.dll";
    struct stat st;
    if (::stat((ctx.lib_dir() + "/" + name).c_str(), &st) != 0) {
        ctx.note(name + " not installed: it is not built in " + ctx.build_dir);
        return true;
    }
    return ctx.install_module(name, "C:\\Windows\\System32\\" + name, error);
}

const qor::setup::Registration kVisaPlugin{"visa-plugin", 150, install_visa_plugin};

}  // namespace
