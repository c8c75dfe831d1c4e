// ppi_probe DLL COMMAND...: loads a VISA PXI plug-in as a VISA library does and runs the commands
// in order in this one process, one output line each ("<status>" first, statuses in hex):
//   init | fini | intr S | terminate S | close S            -> "<status>"
//   ids MAX [noflags]                 PpiGetDeviceIDs      -> "<status> <count> <id/flag>..."
//   open P0 P1 P2 P3                  PpiOpen              -> "<status> <session>"
//   space S SPACE                     PpiGetSpaceInfo      -> "<status> <present> <base> <size>"
//   attr S ATTR [text]                PpiGetDeviceAttribute -> "<status> <value or text>"
//   map S SPACE OFFSET SIZE           PpiMapMemory         -> "<status> <address is null|set>"
//   unmap S                           PpiUnmapMemory with the session's last mapped address
//   unmapat S ADDRESS                 PpiUnmapMemory with any address value
//   read S FLAGS SPACE OFFSET WIDTH INC COUNT          -> "<status> <value>... canary=<ok|hit>"
//   write S FLAGS SPACE OFFSET WIDTH INC V...          -> "<status>"
//   peek S OFFSET | poke S OFFSET VALUE   through the session's last mapping -> "0 <value>" | "0"
//   ioread BUS OFFSET | iowrite BUS OFFSET VALUE       the driver's register controls -> "<ok> <value>"
// S is "@n" for the n-th session this process opened, or a raw handle number. Outputs start as
// sentinels (0xDEADBEEF, "untouched") and buffers end in a canary, so what a call must not write shows.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qorpxi/qorpxi_ioctl.h"
#include "qorvisa/ppi.h"
#include "qortest/probe_main.h"

namespace {

constexpr uint32_t kSentinel = 0xDEADBEEF;
constexpr uint32_t kCanary = 0xC0FFEE11;

struct Plugin {
    PFN_PpiInitializePlugin init;
    PFN_PpiFinalizePlugin fini;
    PFN_PpiGetDeviceIDs ids;
    PFN_PpiOpen open;
    PFN_PpiGetSpaceInfo space;
    PFN_PpiGetDeviceAttribute attr;
    PFN_PpiMapMemory map;
    PFN_PpiUnmapMemory unmap;
    PFN_PpiBlockRead read;
    PFN_PpiBlockWrite write;
    PFN_PpiInterrupt wait, enable, disable;
    PFN_PpiTerminateIO terminate;
    PFN_PpiClose close;
};

template <typename F>
bool bind(HMODULE dll, const char* name, F& f) {
    f = reinterpret_cast<F>(GetProcAddress(dll, name));
    return f != nullptr;
}

uint64_t number(const char* text) { return std::strtoull(text, nullptr, 0); }

bool driver_register(unsigned bus, uint32_t control, QORPXI_REGISTER_ACCESS& access) {
    char path[64];
    std::snprintf(path, sizeof path, QORPXI_USER_PATH_REGISTERS, bus);
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, control, &access, sizeof access, &access, sizeof access, &returned, nullptr);
    CloseHandle(h);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    HMODULE dll = qortest::load_probe_dll(argc, argv);
    if (!dll) return 2;
    Plugin p{};
    if (!bind(dll, "PpiInitializePlugin", p.init) || !bind(dll, "PpiFinalizePlugin", p.fini) ||
        !bind(dll, "PpiGetDeviceIDs", p.ids) || !bind(dll, "PpiOpen", p.open) ||
        !bind(dll, "PpiGetSpaceInfo", p.space) || !bind(dll, "PpiGetDeviceAttribute", p.attr) ||
        !bind(dll, "PpiMapMemory", p.map) || !bind(dll, "PpiUnmapMemory", p.unmap) ||
        !bind(dll, "PpiBlockRead", p.read) || !bind(dll, "PpiBlockWrite", p.write) ||
        !bind(dll, "PpiWaitInterrupt", p.wait) || !bind(dll, "PpiEnableInterrupts", p.enable) ||
        !bind(dll, "PpiDisableAndAbortWaitInterrupt", p.disable) || !bind(dll, "PpiTerminateIO", p.terminate) ||
        !bind(dll, "PpiClose", p.close))
        return 3;
    std::vector<uint64_t> opened;
    std::map<uint64_t, std::vector<void*>> mappings;  // per session, every address mapped, in order
    auto session = [&](const char* text) -> uint64_t {
        if (text[0] == '@') {
            const size_t n = size_t(number(text + 1));
            return n < opened.size() ? opened[n] : 0;
        }
        return number(text);
    };
    auto last_mapping = [&](uint64_t s) -> uint8_t* {
        auto& list = mappings[s];
        return list.empty() ? nullptr : static_cast<uint8_t*>(list.back());
    };
    for (int i = 2; i < argc;) {
        const std::string cmd = argv[i];
        auto has = [&](int n) { return i + n < argc; };
        auto arg = [&](int n) { return argv[i + n]; };
        if (cmd == "init" || cmd == "fini") {
            std::printf("%x\n", unsigned(cmd == "init" ? p.init() : p.fini()));
            i += 1;
        } else if ((cmd == "intr" || cmd == "terminate" || cmd == "close") && has(1)) {
            const uint64_t s = session(arg(1));
            if (cmd == "close") std::printf("%x\n", unsigned(p.close(s)));
            if (cmd == "terminate") std::printf("%x\n", unsigned(p.terminate(s)));
            if (cmd == "intr")
                std::printf("%x %x %x\n", unsigned(p.wait(s)), unsigned(p.enable(s)), unsigned(p.disable(s)));
            i += 2;
        } else if (cmd == "ids" && has(1)) {
            const uint32_t max = uint32_t(number(arg(1)));
            const bool flags = !(has(2) && std::strcmp(arg(2), "noflags") == 0);
            std::vector<uint64_t> ids(max + 1, kSentinel);
            std::vector<uint16_t> flag(max + 1, 0xBEEF);
            uint32_t count = kSentinel;
            const ViStatus st = p.ids(nullptr, max, ids.data(), flags ? flag.data() : nullptr, &count);
            std::printf("%x %u", unsigned(st), count);
            for (uint32_t k = 0; k <= max; ++k) std::printf(" %llx/%x", (unsigned long long)ids[k], flag[k]);
            std::printf("\n");
            i += flags ? 2 : 3;
        } else if (cmd == "open" && has(4)) {
            uint64_t s = kSentinel;
            const ViStatus st = p.open(uint32_t(number(arg(1))), uint32_t(number(arg(2))), uint32_t(number(arg(3))),
                                       uint32_t(number(arg(4))), &s);
            if (st == VI_SUCCESS) opened.push_back(s);
            std::printf("%x %llu\n", unsigned(st), (unsigned long long)s);
            i += 5;
        } else if (cmd == "space" && has(2)) {
            ViUInt16 present = 0xBEEF;
            ViUInt64 base = kSentinel, size = kSentinel;
            const ViStatus st = p.space(session(arg(1)), uint32_t(number(arg(2))), &present, &base, &size);
            std::printf("%x %x %llx %llx\n", unsigned(st), present, (unsigned long long)base, (unsigned long long)size);
            i += 3;
        } else if (cmd == "attr" && has(2)) {
            const bool text = has(3) && std::strcmp(arg(3), "text") == 0;
            char buffer[260];
            std::memset(buffer, 0x5A, sizeof buffer);
            std::strcpy(buffer, "untouched");
            const ViStatus st = p.attr(session(arg(1)), uint32_t(number(arg(2))), buffer);
            const bool canary = buffer[256] == 0x5A && buffer[259] == 0x5A;
            if (text)
                std::printf("%x %s%s\n", unsigned(st), buffer, canary ? "" : " canary-hit");
            else {
                uint16_t v;
                std::memcpy(&v, buffer, sizeof v);
                // A 16-bit value leaves the rest of "untouched" alone.
                std::printf("%x %u %s\n", unsigned(st), v, buffer[2] == 't' ? "rest-untouched" : "rest-written");
            }
            i += text ? 4 : 3;
        } else if (cmd == "map" && has(4)) {
            const uint64_t s = session(arg(1));
            void* address = reinterpret_cast<void*>(uintptr_t(kSentinel));
            const ViStatus st = p.map(s, uint32_t(number(arg(2))), number(arg(3)), number(arg(4)), &address);
            if (st == VI_SUCCESS) mappings[s].push_back(address);
            std::printf("%x %s\n", unsigned(st), address ? "set" : "null");
            i += 5;
        } else if (cmd == "unmap" && has(1)) {
            const uint64_t s = session(arg(1));
            std::printf("%x\n", unsigned(p.unmap(s, last_mapping(s))));
            i += 2;
        } else if (cmd == "unmapat" && has(2)) {
            std::printf("%x\n", unsigned(p.unmap(session(arg(1)), reinterpret_cast<void*>(uintptr_t(number(arg(2)))))));
            i += 3;
        } else if (cmd == "peek" && has(2)) {
            uint8_t* base = last_mapping(session(arg(1)));
            if (!base) return 4;
            const uint32_t v = *reinterpret_cast<volatile uint32_t*>(base + number(arg(2)));
            std::printf("0 %x\n", v);
            i += 3;
        } else if (cmd == "poke" && has(3)) {
            uint8_t* base = last_mapping(session(arg(1)));
            if (!base) return 4;
            *reinterpret_cast<volatile uint32_t*>(base + number(arg(2))) = uint32_t(number(arg(3)));
            std::printf("0\n");
            i += 4;
        } else if (cmd == "read" && has(7)) {
            const uint64_t count = number(arg(7));
            // A count far beyond the window is refused before anything is read; keep the buffer small then.
            std::vector<uint32_t> buffer(count < 64 ? count + 1 : 1, kSentinel);
            buffer.back() = kCanary;
            const ViStatus st =
                p.read(session(arg(1)), uint32_t(number(arg(2))), uint32_t(number(arg(3))), number(arg(4)),
                       uint32_t(number(arg(5))), uint16_t(number(arg(6))), buffer.data(), count);
            std::printf("%x", unsigned(st));
            for (size_t k = 0; k + 1 < buffer.size(); ++k) std::printf(" %x", buffer[k]);
            std::printf(" canary=%s\n", buffer.back() == kCanary ? "ok" : "hit");
            i += 8;
        } else if (cmd == "write" && has(6)) {
            std::vector<uint32_t> values;
            int k = i + 7;
            for (; k < argc && std::isdigit(static_cast<unsigned char>(argv[k][0])); ++k)
                values.push_back(uint32_t(number(argv[k])));
            const ViStatus st =
                p.write(session(arg(1)), uint32_t(number(arg(2))), uint32_t(number(arg(3))), number(arg(4)),
                        uint32_t(number(arg(5))), uint16_t(number(arg(6))), values.data(), values.size());
            std::printf("%x\n", unsigned(st));
            i = k;
        } else if ((cmd == "ioread" && has(2)) || (cmd == "iowrite" && has(3))) {
            QORPXI_REGISTER_ACCESS access{uint32_t(number(arg(2))), cmd == "iowrite" ? uint32_t(number(arg(3))) : 0};
            const bool ok =
                driver_register(unsigned(number(arg(1))),
                                cmd == "ioread" ? IOCTL_QORPXI_READ_REGISTER : IOCTL_QORPXI_WRITE_REGISTER, access);
            std::printf("%d %x\n", ok ? 0 : 1, access.value);
            i += cmd == "ioread" ? 3 : 4;
        } else {
            std::printf("bad command %s\n", argv[i]);
            return 5;
        }
        std::fflush(stdout);
    }
    return 0;
}
