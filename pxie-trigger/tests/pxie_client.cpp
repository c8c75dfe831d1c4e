// Runs trigger operations through QORPXIeTMDu.dll in a process of its own, one per argument group,
// and prints one line per operation: pxie_client DLL COMMAND ARGS... [; COMMAND ARGS...]...
//   open CHASSIS LABEL | close S | reserve S SEG LINE V | route S SEG LINE SEG LINE |
//   clearroute S SEG LINE | info S SEG LINE | clearall S | toggle S SEED ROUNDS LINE...
// toggle reserves and releases the given lines of every segment at random and prints what it holds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Open = int32_t(WINAPI*)(int32_t, const char*, int32_t*);
using One = int32_t(WINAPI*)(int32_t);
using Reserve = int32_t(WINAPI*)(int32_t, int32_t, int32_t, int32_t);
using Route = int32_t(WINAPI*)(int32_t, int32_t, int32_t, int32_t, int32_t);
using Clear = int32_t(WINAPI*)(int32_t, int32_t, int32_t);
using Info = int32_t(WINAPI*)(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*, char*);

// The step through void* avoids compiler warnings about casting between unlike function pointer
// types. A missing export gives null, which main checks for all seven entries before it runs a
// command.
template <typename T>
T entry(HMODULE m, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

}  // namespace

// Exit codes tell set-up failures apart: 2 too few arguments, 3 load failed, 4 export missing, 5
// toggle without lines, 6 unknown command. A refused operation still ends in 0, because its status
// is only printed.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll) {
        std::printf("load failed %lu\n", (unsigned long)GetLastError());
        return 3;
    }
    auto open = entry<Open>(dll, "PXISA_ChassisTrig_OpenChassis");
    auto close = entry<One>(dll, "PXISA_ChassisTrig_CloseChassis");
    auto reserve = entry<Reserve>(dll, "PXISA_ChassisTrig_SetReservation");
    auto route = entry<Route>(dll, "PXISA_ChassisTrig_SetRoute");
    auto clear_route = entry<Clear>(dll, "PXISA_ChassisTrig_ClearRoute");
    auto info = entry<Info>(dll, "PXISA_ChassisTrig_GetLineInformation");
    auto clear_all = entry<One>(dll, "PXISA_ChassisTrig_ClearAllRoutesAndReservations");
    if (!open || !close || !reserve || !route || !clear_route || !info || !clear_all) return 4;

    // One empty group exists from the start so that the first word has a place to go. "open 1 a ;
    // info 1 2 3" gives two groups, and a trailing ";" leaves an empty one that is skipped below.
    std::vector<std::vector<std::string>> commands(1);
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == ";")
            commands.emplace_back();
        else
            commands.back().push_back(argv[i]);
    }
    for (const auto& c : commands) {
        if (c.empty()) continue;
        // An absent or non-numeric argument becomes 0 instead of stopping the run.
        auto n = [&](size_t i) { return i < c.size() ? std::atoi(c[i].c_str()) : 0; };
        const std::string& op = c[0];
        if (op == "open") {
            // The value -99 in the output shows that the call left the session unwritten.
            int32_t session = -99;
            int32_t status = open(n(1), c.size() > 2 ? c[2].c_str() : "", &session);
            std::printf("open %d %d\n", status, session);
        } else if (op == "close") {
            std::printf("close %d\n", close(n(1)));
        } else if (op == "reserve") {
            std::printf("reserve %d\n", reserve(n(1), n(2), n(3), n(4)));
        } else if (op == "route") {
            std::printf("route %d\n", route(n(1), n(2), n(3), n(4), n(5)));
        } else if (op == "clearroute") {
            std::printf("clearroute %d\n", clear_route(n(1), n(2), n(3)));
        } else if (op == "clearall") {
            std::printf("clearall %d\n", clear_all(n(1)));
        } else if (op == "info") {
            int32_t state = -99, seg = -99, line = -99;
            char label[64] = "sentinel";
            int32_t status = info(n(1), n(2), n(3), &state, &seg, &line, label);
            std::printf("info %d %d %d %d [%s]\n", status, state, seg, line, label);
        } else if (op == "toggle") {
            int32_t session = n(1);
            unsigned seed = unsigned(n(2));
            int rounds = n(3);
            std::vector<int> lines;
            for (size_t i = 4; i < c.size(); ++i) lines.push_back(n(i));
            // Without a line the modulo below would divide by zero.
            if (lines.empty()) return 5;
            std::vector<int> held(3 * 8, 0);
            for (int r = 0; r < rounds; ++r) {
                // Unsigned wrap-around makes the sequence repeatable for a given seed. Seed 1
                // becomes 1103527590, which picks segment 3 and, from a list of two lines, the
                // second. Higher bits are used because the low bits of such a generator repeat
                // quickly.
                seed = seed * 1103515245u + 12345u;
                int seg = 1 + int((seed >> 8) % 3);
                int line = lines[(seed >> 12) % lines.size()];
                int want = held[(seg - 1) * 8 + line] ? 0 : 1;
                int32_t status = reserve(session, seg, line, want);
                // The record changes on success alone, so the final list shows what was granted; a
                // refused change is tried again when the line is next drawn.
                if (status == 0)
                    held[(seg - 1) * 8 + line] = want;
                else
                    std::printf("toggle refused %d %d %d\n", seg, line, status);
            }
            std::printf("held");
            for (int i = 0; i < 24; ++i)
                if (held[i]) std::printf(" %d:%d", 1 + i / 8, i % 8);
            std::printf("\n");
        } else {
            return 6;
        }
    }
    // Flushed before the DLL unloads, so the printed lines survive trouble during its detach.
    std::fflush(stdout);
    FreeLibrary(dll);
    return 0;
}
