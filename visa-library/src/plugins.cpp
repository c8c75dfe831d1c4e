/*
 * Finds the plug-in paths, loads a plug-in's module with its entry points and asks it for its
 * devices. load_plugin must succeed before device_ids is called, because the query goes straight
 * through a bound pointer. The initialize and finalize entry points are bound here but not called.
 */
#include "plugins.h"

#include <stdlib.h>

namespace qor::visa {
namespace {

template <typename F>
bool bind(HMODULE module, const char* name, F& f) {
    f = reinterpret_cast<F>(GetProcAddress(module, name));
    return f != nullptr;
}

}  // namespace

std::vector<std::string> registered_plugins() {
    const char* list = getenv("QORVISA_PXI_PLUGINS");
    // The default applies to an unset or empty variable only; one holding nothing but separators
    // gives an empty list.
    if (!list || !*list) return {"C:\\Windows\\System32\\QORPXIeVISA.dll"};
    std::vector<std::string> paths;
    std::string text = list;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find(';', start), text.size());
        if (end > start) paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

bool load_plugin(const std::string& path, Plugin& p) {
    // The old contents are overwritten without freeing a module, so pass a Plugin that has none
    // loaded.
    p = Plugin{};
    p.path = path;
    p.module = LoadLibraryA(path.c_str());
    if (!p.module) return false;
    HMODULE m = p.module;
    if (bind(m, "PpiInitializePlugin", p.initialize) && bind(m, "PpiFinalizePlugin", p.finalize) &&
        bind(m, "PpiGetDeviceIDs", p.device_ids) && bind(m, "PpiOpen", p.open) &&
        bind(m, "PpiGetSpaceInfo", p.space_info) && bind(m, "PpiGetDeviceAttribute", p.attribute) &&
        bind(m, "PpiMapMemory", p.map) && bind(m, "PpiUnmapMemory", p.unmap) && bind(m, "PpiBlockRead", p.read) &&
        bind(m, "PpiBlockWrite", p.write) && bind(m, "PpiClose", p.close))
        return true;
    // Also clears the path and the pointers bound before the missing one, so a failed load leaves
    // p empty.
    unload_plugin(p);
    return false;
}

void unload_plugin(Plugin& p) {
    if (p.module) FreeLibrary(p.module);
    p = Plugin{};
}

std::vector<ViUInt64> device_ids(const Plugin& p) {
    // Ask for the count first; the list can grow between the two calls, so ask again until it fits.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ViUInt32 count = 0;
        ViStatus st = p.device_ids(nullptr, 0, nullptr, nullptr, &count);
        // Success without a buffer means there is nothing to list; a count to fetch comes with
        // VI_ERROR_INV_LENGTH.
        if (st == VI_SUCCESS) return {};
        if (st != VI_ERROR_INV_LENGTH) return {};
        std::vector<ViUInt64> ids(count);
        ViUInt32 got = 0;
        st = p.device_ids(nullptr, count, ids.data(), nullptr, &got);
        if (st == VI_SUCCESS) {
            // The list may also have shrunk since the count was taken.
            ids.resize(got);
            return ids;
        }
        if (st != VI_ERROR_INV_LENGTH) return {};
    }
    return {};
}

}  // namespace qor::visa
