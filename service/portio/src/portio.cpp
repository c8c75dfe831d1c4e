/*
 * Carries out port reads and writes through whichever of two libraries setup manages to load,
 * DirectIO or WinIo. All state sits in one global record: setup fills it once, the read and write
 * functions consult it on each call, and cleanup or a failure empties it. Until setup has
 * succeeded, reads give 0 and writes are dropped. The public functions of each width funnel into
 * one read and one write routine, which translate the width for the active library.
 */
#include "qorsvc/portio.h"

#include <windows.h>

namespace qor::svc::portio {
namespace {

// DirectIO: width codes 1 byte, 2 word, 3 double word.
using DirectIoInit = BOOL(WINAPI*)();
using DirectIoDeInit = BOOL(WINAPI*)();
using DirectIoReadPort = BOOL(WINAPI*)(DWORD* value, DWORD port, DWORD width);
using DirectIoWritePort = BOOL(WINAPI*)(DWORD value, DWORD port, DWORD width);
// WinIo: sizes in bytes; results are a one-byte BOOL in the low byte.
using WinIoInit = BOOL(WINAPI*)();
using WinIoShutdown = void(WINAPI*)();
using WinIoGetPortVal = BOOL(WINAPI*)(WORD port, DWORD* value, BYTE size);
using WinIoSetPortVal = BOOL(WINAPI*)(WORD port, DWORD value, BYTE size);

// The default values mean that nothing has been tried, so assigning State{} is a full reset. Just
// one library's group of function pointers is filled at a time, and backend tells which.
struct State {
    int result = kNotTried;
    Backend backend = Backend::none;
    HMODULE library = nullptr;
    DirectIoInit dio_init = nullptr;
    DirectIoDeInit dio_deinit = nullptr;
    DirectIoReadPort dio_read = nullptr;
    DirectIoWritePort dio_write = nullptr;
    WinIoInit wio_init = nullptr;
    WinIoShutdown wio_shutdown = nullptr;
    WinIoGetPortVal wio_get = nullptr;
    WinIoSetPortVal wio_set = nullptr;
};

// Shared by all functions here without a lock, so calls must come from one thread.
State g;

// Looks up one export and stores it in out; false means the library lacks it, and out is then
// null.
template <class F>
bool bind(HMODULE lib, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
    return out != nullptr;
}

// Also sets the result back to not tried. Callers that report a failure therefore return kFailed,
// which setup stores after this reset.
void forget_library() {
    if (g.library != nullptr) FreeLibrary(g.library);
    g = State{};
}

bool bind_win_io(HMODULE lib) {
    // Recorded before the exports are looked up, so that forget_library can free the module if one
    // is missing.
    g.library = lib;
    g.backend = Backend::win_io;
    return bind(lib, "InitializeWinIo", g.wio_init) && bind(lib, "ShutdownWinIo", g.wio_shutdown) &&
           bind(lib, "GetPortVal", g.wio_get) && bind(lib, "SetPortVal", g.wio_set);
}

int load_and_init() {
    if (g.library == nullptr) {
        // The current directory is no place to pick a port-I/O library up from.
        SetDllDirectoryA("");
        // The high bit of GetVersion is clear on the NT line of Windows and set on the older
        // systems, where WinIo.dll is the sole candidate.
        if (GetVersion() & 0x80000000u) {
            HMODULE lib = LoadLibraryA("WinIo.dll");
            if (lib == nullptr) return kFailed;
            if (!bind_win_io(lib)) {
                forget_library();
                return kFailed;
            }
        } else if (HMODULE lib = LoadLibraryA("DirectIOLib32.dll")) {
            g.library = lib;
            g.backend = Backend::direct_io;
            // An incomplete DirectIO library ends the attempt; WinIo is considered just when
            // DirectIO cannot be loaded at all.
            if (!bind(lib, "DirectIO_Init", g.dio_init) || !bind(lib, "DirectIO_DeInit", g.dio_deinit) ||
                !bind(lib, "DirectIO_WritePort", g.dio_write) || !bind(lib, "DirectIO_ReadPort", g.dio_read)) {
                forget_library();
                return kFailed;
            }
        } else {
            // The variable from the if condition is still in scope here and is null, so it is
            // reused.
            lib = LoadLibraryA("WinIo32.dll");
            if (lib == nullptr) lib = LoadLibraryA("WinIo.dll");
            if (lib == nullptr) return kFailed;
            if (!bind_win_io(lib)) {
                forget_library();
                return kFailed;
            }
        }
    }
    bool ready = g.backend == Backend::direct_io ? g.dio_init() != 0 : (g.wio_init() & 0xFF) != 0;
    if (!ready) {
        forget_library();
        return kFailed;
    }
    return kReady;
}

uint32_t read(uint16_t port, unsigned bytes) {
    if (g.result != kReady) return 0;
    DWORD value = 0;
    BOOL ok = FALSE;
    if (g.backend == Backend::direct_io) {
        // DirectIO's codes match the byte count for 1 and 2, but four bytes are code 3.
        ok = g.dio_read(&value, port, bytes == 4 ? 3 : bytes);
    } else {
        ok = g.wio_get(port, &value, BYTE(bytes)) & 0xFF;
    }
    if (!ok) return 0;
    // Keeps the low bytes asked for: for 2 bytes the mask is (1 << 16) - 1 = 0xFFFF. Four bytes
    // skip the mask because shifting a 32-bit value by 32 is undefined.
    return bytes == 4 ? value : value & ((1u << (8 * bytes)) - 1);
}

void write(uint16_t port, uint32_t value, unsigned bytes) {
    if (g.result != kReady) return;
    if (g.backend == Backend::direct_io) {
        g.dio_write(value, port, bytes == 4 ? 3 : bytes);
    } else {
        g.wio_set(port, value, BYTE(bytes));
    }
}

}  // namespace

int setup() {
    // A failure is stored as well, so a missing library is not searched for on every call.
    if (g.result == kNotTried) g.result = load_and_init();
    return g.result;
}

void cleanup() {
    // A failed result is left in place, and so setup does not try again after it. The shutdown
    // call must come before forget_library, which unloads its code and clears the pointer.
    if (g.result != kReady) return;
    if (g.backend == Backend::direct_io) {
        g.dio_deinit();
    } else {
        g.wio_shutdown();
    }
    forget_library();  // also resets the result to not tried
}

int setup_result() { return g.result; }
void reset_for_tests() { forget_library(); }
Backend backend() { return g.result == kReady ? g.backend : Backend::none; }

uint8_t read_byte(uint16_t port) { return uint8_t(read(port, 1)); }
uint16_t read_word(uint16_t port) { return uint16_t(read(port, 2)); }
uint32_t read_dword(uint16_t port) { return read(port, 4); }
void write_byte(uint16_t port, uint8_t value) { write(port, value, 1); }
void write_word(uint16_t port, uint16_t value) { write(port, value, 2); }
void write_dword(uint16_t port, uint32_t value) { write(port, value, 4); }

}  // namespace qor::svc::portio
