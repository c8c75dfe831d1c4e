// The PXI plug-ins this library loads, each through the platform loader by its Windows path, and
// their instruments. The registered plug-ins are the paths in QORVISA_PXI_PLUGINS (separated by
// ';'), by default the installed "C:\Windows\System32\QORPXIeVISA.dll".
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "qorvisa/ppi.h"

namespace qor::visa {

struct Plugin {
    std::string path;
    HMODULE module = nullptr;
    PFN_PpiInitializePlugin initialize = nullptr;
    PFN_PpiFinalizePlugin finalize = nullptr;
    PFN_PpiGetDeviceIDs device_ids = nullptr;
    PFN_PpiOpen open = nullptr;
    PFN_PpiGetSpaceInfo space_info = nullptr;
    PFN_PpiGetDeviceAttribute attribute = nullptr;
    PFN_PpiMapMemory map = nullptr;
    PFN_PpiUnmapMemory unmap = nullptr;
    PFN_PpiBlockRead read = nullptr;
    PFN_PpiBlockWrite write = nullptr;
    PFN_PpiClose close = nullptr;
};

// The registered plug-in paths.
std::vector<std::string> registered_plugins();

// Loads the plug-in and binds every entry point this library calls; false (nothing kept loaded)
// when the module or one of them is missing.
bool load_plugin(const std::string& path, Plugin& plugin);
void unload_plugin(Plugin& plugin);

// The plug-in's device identifiers; a failing plug-in has none.
std::vector<ViUInt64> device_ids(const Plugin& plugin);

}  // namespace qor::visa
