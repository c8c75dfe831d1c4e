/*
 * Loads a VISA library at run time, lists the PXI instruments it finds and reads each one's
 * location and register window. The steps depend on each other: library, function pointers,
 * resource manager session, search, then one short session per instrument. A failure in the first
 * three ends the work with an "error" text, while a failure on one instrument is noted in its own
 * entry and the search goes on. The library is never unloaded, but the sessions and the find list
 * are closed.
 */
#include "visa.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qor::pxiinfo {
namespace {

// The standard VISA C types, status and attribute values this report uses.
using ViStatus = int32_t;
using ViSession = uint32_t;
using ViObject = uint32_t;
using ViFindList = uint32_t;
using ViUInt32 = uint32_t;
using ViAttr = uint32_t;
// VISA errors are negative and completion codes with extra information are positive, so calls are
// tested with "< VI_SUCCESS" where such a code is acceptable.
constexpr ViStatus VI_SUCCESS = 0;
constexpr ViUInt32 VI_NULL = 0;
constexpr ViUInt32 VI_FIND_BUFLEN = 256;
constexpr ViAttr VI_ATTR_SLOT = 0x3FFF00E8u;
constexpr ViAttr VI_ATTR_PXI_DEV_NUM = 0x3FFF0201u;
constexpr ViAttr VI_ATTR_PXI_FUNC_NUM = 0x3FFF0202u;
constexpr ViAttr VI_ATTR_PXI_BUS_NUM = 0x3FFF0205u;
// The attributes for BAR0 to BAR5 are consecutive, so window() adds the BAR number: BAR2 has its
// base at 0x3FFF0223 and its size at 0x3FFF0233.
constexpr ViAttr VI_ATTR_PXI_MEM_BASE_BAR0 = 0x3FFF0221u;
constexpr ViAttr VI_ATTR_PXI_MEM_SIZE_BAR0 = 0x3FFF0231u;

using OpenDefaultRM = ViStatus (*)(ViSession*);
using FindRsrc = ViStatus (*)(ViSession, const char*, ViFindList*, ViUInt32*, char*);
using FindNext = ViStatus (*)(ViFindList, char*);
using Open = ViStatus (*)(ViSession, const char*, ViUInt32, ViUInt32, ViSession*);
using Close = ViStatus (*)(ViObject);
using GetAttribute = ViStatus (*)(ViObject, ViAttr, void*);

std::string beside_program() {
    char self[PATH_MAX] = "";
    // readlink does not add a terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, size_t(n));
    // Two cuts at the last slash drop the program name and its directory: /opt/x/bin/pxiinfo
    // becomes /opt/x/bin, then /opt/x, which gives /opt/x/lib/libqorvisa.so.
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/lib/libqorvisa.so";
}

std::string status_text(const char* call, ViStatus st) {
    char buf[96];
    // The cast shows a negative status as the eight hex digits used in VISA's documentation, such
    // as 0xBFFF0011.
    std::snprintf(buf, sizeof buf, "%s failed with status 0x%08X", call, unsigned(st));
    return buf;
}

// The register window: the first memory BAR the resource reports.
Json window(GetAttribute get, ViSession vi) {
    // A BAR that cannot be read or has size zero is passed over, so the result may be a later one
    // than BAR0; the "bar" field says which. Null means that none qualified.
    for (ViAttr bar = 0; bar < 6; ++bar) {
        // ViBusAddress and ViBusSize are 64-bit on a 64-bit host.
        uint64_t base = 0, size = 0;
        if (get(vi, VI_ATTR_PXI_MEM_BASE_BAR0 + bar, &base) == VI_SUCCESS &&
            get(vi, VI_ATTR_PXI_MEM_SIZE_BAR0 + bar, &size) == VI_SUCCESS && size != 0) {
            char b[24];
            std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(base));
            return Json{{"bar", bar}, {"base", b}, {"size", size}};
        }
    }
    return nullptr;
}

}  // namespace

Json visa_instruments(const std::string& library) {
    Json out;
    out["resources"] = Json::array();
    std::vector<std::string> tries;
    // A library named by the caller is the only one tried; there is no fallback to another one if
    // it fails to load.
    if (!library.empty()) {
        tries.push_back(library);
    } else {
        const std::string local = beside_program();
        if (!local.empty() && ::access(local.c_str(), R_OK) == 0) tries.push_back(local);
        tries.push_back("libqorvisa.so");
    }
    void* lib = nullptr;
    for (const auto& path : tries) {
        lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // Recorded before the result is known, so that after a failure it names the last path
        // tried, which the error text below uses.
        out["library"] = path;
        if (lib) break;
    }
    if (!lib) {
        out["error"] = "no VISA library: " + out["library"].get<std::string>() +
                       " is not installed; instruments are reported from the peripheral enumeration only";
        return out;
    }
    auto sym = [&](const char* name) { return ::dlsym(lib, name); };
    auto open_rm = reinterpret_cast<OpenDefaultRM>(sym("viOpenDefaultRM"));
    auto find = reinterpret_cast<FindRsrc>(sym("viFindRsrc"));
    auto next = reinterpret_cast<FindNext>(sym("viFindNext"));
    auto open = reinterpret_cast<Open>(sym("viOpen"));
    auto close = reinterpret_cast<Close>(sym("viClose"));
    auto get = reinterpret_cast<GetAttribute>(sym("viGetAttribute"));
    // All six pointers are checked before the first call, so no session is left open because a
    // later function is missing.
    if (!open_rm || !find || !next || !open || !close || !get) {
        out["error"] = out["library"].get<std::string>() + " lacks a VISA function this report needs";
        return out;  // the library stays loaded: it may have started threads
    }
    ViSession rm = 0;
    ViStatus st = open_rm(&rm);
    if (st < VI_SUCCESS) {
        out["error"] = status_text("viOpenDefaultRM", st);
        return out;
    }
    ViFindList list = 0;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = "";
    // In a VISA search expression "?" stands for any one character and "*" repeats it, so this
    // matches names such as PXI0::3::INSTR. The first match is written to desc, and the others are
    // fetched with viFindNext.
    st = find(rm, "PXI?*INSTR", &list, &count, desc);
    out["error"] = nullptr;
    for (ViUInt32 i = 0; st >= VI_SUCCESS && i < count; ++i) {
        // For i = 0 desc already holds the first match, and fetching again would skip it. If a
        // later fetch fails, the entries gathered so far are kept.
        if (i > 0 && next(list, desc) < VI_SUCCESS) break;
        Json r = {{"resource", std::string(desc)}};
        ViSession vi = 0;
        const ViStatus ost = open(rm, desc, VI_NULL, VI_NULL, &vi);
        if (ost < VI_SUCCESS) {
            r["error"] = status_text("viOpen", ost);
        } else {
            // viGetAttribute writes through an untyped pointer, so these widths must match the
            // attributes' 16-bit types.
            uint16_t bus = 0, dev = 0, func = 0;
            int16_t slot = 0;
            // An attribute that cannot be read leaves its key out, so a zero in the report is a
            // real value.
            if (get(vi, VI_ATTR_PXI_BUS_NUM, &bus) == VI_SUCCESS) r["bus"] = bus;
            if (get(vi, VI_ATTR_PXI_DEV_NUM, &dev) == VI_SUCCESS) r["device"] = dev;
            if (get(vi, VI_ATTR_PXI_FUNC_NUM, &func) == VI_SUCCESS) r["function"] = func;
            if (get(vi, VI_ATTR_SLOT, &slot) == VI_SUCCESS) r["slot"] = slot;
            r["window"] = window(get, vi);
            close(vi);
        }
        out["resources"].push_back(r);
    }
    // Finding nothing is not an error; any other failure is.
    constexpr ViStatus VI_ERROR_RSRC_NFOUND = ViStatus(0xBFFF0011u);
    // st still holds the status of viFindRsrc, as the loop keeps its own results apart.
    if (st < VI_SUCCESS && st != VI_ERROR_RSRC_NFOUND) out["error"] = status_text("viFindRsrc", st);
    // The find list belongs to the resource manager session, so it is closed first.
    if (list) close(list);
    close(rm);
    return out;
}

}  // namespace qor::pxiinfo
