// Stand-ins for the outside port-I/O libraries DirectIO ("DirectIOLib32.dll") and WinIo
// ("WinIo32.dll"): their entry points perform port I/O on the simulated machine of the root.
// When the root's qorsys runs, every access goes to its machine over a Machine connection, so the
// service sees the same hardware state as the drivers; with no qorsys (unit tests of the back end)
// the library loads <root>/machine.json itself. Either is opened at initialisation and dropped at
// shutdown.
//
// The same source builds both; QOR_STANDIN_WINIO picks WinIo's entry points, and
// QOR_STANDIN_NO_READPORT leaves DirectIO_ReadPort out (a damaged install, for tests).
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "live.h"
#include "qorsys/protocol.h"
#include "qormachine/machine.h"

namespace {

std::mutex g_lock;  // guards both back ends below; one request at a time on the connection
std::unique_ptr<qor::machine::live::Connection> g_live;
std::unique_ptr<qor::machine::Machine> g_machine;

// The running qorsys's machine, when there is one that answers a port read.
std::unique_ptr<qor::machine::live::Connection> open_live(const std::string& root) {
    auto conn = std::make_unique<qor::machine::live::Connection>();
    if (!conn->open(root, nullptr)) return nullptr;
    qor::machine::live::Result probe;
    if (!conn->call(qor::sys::kMsgMachinePortRead, 0xCF8, 4, 0, {}, probe) || probe.error != 0) return nullptr;
    return conn;
}

BOOL open_machine() {
    try {
        std::lock_guard lock(g_lock);
        if (g_live || g_machine) return TRUE;
        const char* root = std::getenv("QORPXI_ROOT");
        if (root == nullptr || *root == '\0') return FALSE;
        g_live = open_live(root);
        if (g_live) return TRUE;
        g_machine = qor::machine::Machine::load_file(std::string(root) + "/machine.json");
        return g_machine ? TRUE : FALSE;
    } catch (const std::exception&) {
        return FALSE;
    }
}

void close_machine() {
    std::lock_guard lock(g_lock);
    g_live.reset();
    g_machine.reset();
}

[[maybe_unused]] bool port_read(DWORD port, unsigned bytes, DWORD* value) {
    if (value == nullptr || port > 0xFFFF || (bytes != 1 && bytes != 2 && bytes != 4)) return false;
    std::lock_guard lock(g_lock);
    if (g_live) {
        qor::machine::live::Result r;
        if (!g_live->call(qor::sys::kMsgMachinePortRead, port, bytes, 0, {}, r) || r.error != 0) return false;
        *value = r.value;
        return true;
    }
    if (!g_machine) return false;
    *value = g_machine->port_read(uint16_t(port), bytes);
    return true;
}

bool port_write(DWORD port, unsigned bytes, DWORD value) {
    if (port > 0xFFFF || (bytes != 1 && bytes != 2 && bytes != 4)) return false;
    std::lock_guard lock(g_lock);
    if (g_live) {
        qor::machine::live::Result r;
        return g_live->call(qor::sys::kMsgMachinePortWrite, port, bytes, value, {}, r) && r.error == 0;
    }
    if (!g_machine) return false;
    g_machine->port_write(uint16_t(port), bytes, value);
    return true;
}

#ifndef QOR_STANDIN_WINIO
unsigned width_bytes(DWORD code) { return code == 1 ? 1 : code == 2 ? 2 : code == 3 ? 4 : 0; }
#endif

}  // namespace

extern "C" {

#ifndef QOR_STANDIN_WINIO

DECLSPEC_EXPORT BOOL WINAPI DirectIO_Init() { return open_machine(); }

DECLSPEC_EXPORT BOOL WINAPI DirectIO_DeInit() {
    close_machine();
    return TRUE;
}

#ifndef QOR_STANDIN_NO_READPORT
DECLSPEC_EXPORT BOOL WINAPI DirectIO_ReadPort(DWORD* value, DWORD port, DWORD width) {
    return port_read(port, width_bytes(width), value) ? TRUE : FALSE;
}
#endif

DECLSPEC_EXPORT BOOL WINAPI DirectIO_WritePort(DWORD value, DWORD port, DWORD width) {
    return port_write(port, width_bytes(width), value) ? TRUE : FALSE;
}

#else

DECLSPEC_EXPORT BOOL WINAPI InitializeWinIo() { return open_machine(); }

DECLSPEC_EXPORT void WINAPI ShutdownWinIo() { close_machine(); }

DECLSPEC_EXPORT BOOL WINAPI GetPortVal(WORD port, DWORD* value, BYTE size) {
    return port_read(port, size, value) ? TRUE : FALSE;
}

DECLSPEC_EXPORT BOOL WINAPI SetPortVal(WORD port, DWORD value, BYTE size) {
    return port_write(port, size, value) ? TRUE : FALSE;
}

#endif

}  // extern "C"
