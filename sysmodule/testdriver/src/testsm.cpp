// A system module driver for tests: a chassis SMBus with only the trigger-bridge device, whose
// registers and statuses a test sets and reads through the state file under the system root.
#define PXISA_SYSMODULE_EXPORTS
#include <windows.h>

#include <cstring>

#include "qorbase/root.h"
#include "qorpxi/pxisa_sysmodule.h"
#include "qorpxi/testsm_state.h"
#include "qorwin/dllmain.h"

namespace {

// Stays null until a mapping succeeds; after that the same pointer serves every exported call in
// this process.
qor::testsm::State* g_state = nullptr;

// Maps the state file on first need. A failed attempt leaves g_state null, so the next call tries
// again. Passing true for create lets the driver make the file when the test has not done so yet.
qor::testsm::State* state() {
    if (!g_state) {
        if (auto root = qor::base::root()) g_state = qor::testsm::map_state(*root, true);
    }
    return g_state;
}

// The destination must hold kTextMax (64) bytes: strncpy fills the rest with zeros, and the last
// byte is set because strncpy leaves a text of 63 or more characters unterminated. Null is stored
// as an empty text.
void copy_text(char* to, const char* from) {
    std::strncpy(to, from ? from : "", qor::testsm::kTextMax - 1);
    to[qor::testsm::kTextMax - 1] = 0;
}

// Takes the next scripted status and moves the position on. With a script of {-1, 0} and length 2,
// three calls answer -1, 0 and then the fallback. A length above kScriptMax is cut off by the
// second test, which keeps the index inside the array.
[[maybe_unused]] int32_t next_status(std::atomic<int32_t>* script, std::atomic<int32_t>& len, std::atomic<int32_t>& pos,
                                     std::atomic<int32_t>& fallback) {
    const int32_t p = pos.load();
    if (p < len.load() && p < qor::testsm::kScriptMax) {
        pos = p + 1;
        return script[p].load();
    }
    return fallback.load();
}

// Null tells the caller that the command names neither register, which sends the operation to the
// "no such device" answer.
[[maybe_unused]] std::atomic<int32_t>* bridge_register(qor::testsm::State& s, int32_t command) {
    if (command == 0x1C) return &s.bridge0;
    if (command == 0x1E) return &s.bridge1;
    return nullptr;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // A missing state file does not stop the DLL from loading; GetCount, GetName and
        // SMBusOperation then answer SM_ERROR_NO_DRIVER.
        if (auto* s = state()) ++s->attaches;
    }
    return TRUE;
}
QOR_DLL_ENTRY(DllMain)

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetCount(const char* vendor, const char* model, int32_t* count) {
    auto* s = state();
    if (!s) return SM_ERROR_NO_DRIVER;
    // Counted before the arguments are checked, so rejected calls show in the counter too.
    ++s->get_count_calls;
    if (!vendor || !model || !count) return SM_ERROR_INVALID_PARAMETER;
    *count = s->module_count.load() ? s->module_count.load() : 1;
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetName(const char* vendor, const char* model, int32_t index, char* name,
                                                       char* addressInfo) {
    auto* s = state();
    if (!s) return SM_ERROR_NO_DRIVER;
    ++s->get_name_calls;
    // Only index 1 has a name. With module_count set to 2, asking for index 2 therefore fails.
    if (!vendor || !model || !name || !addressInfo || index != 1) return SM_ERROR_INVALID_PARAMETER;
    if (const int32_t st = s->get_name_status.load()) return st;
    copy_text(name, s->name);
    copy_text(addressInfo, s->address_info);
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetInformation(const char* name, const char* addressInfo, int32_t field,
                                                              int32_t* value) {
    if (!name || !addressInfo || !value) return SM_ERROR_INVALID_PARAMETER;
    const bool known = (field >= MaxLink1WidthIn2LinkMode && field <= MaxLink4WidthIn4LinkMode) ||
                       (field >= NumberOfValidLinks && field <= Link4BusParentBridgeSubordinateBusNumber);
    if (!known) return SM_ERROR_INVALID_PARAMETER;
    *value = 0;
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetChassisEEPROM(const char* name, const char* addressInfo,
                                                                uint8_t* eeprom) {
    if (!name || !addressInfo || !eeprom) return SM_ERROR_INVALID_PARAMETER;
    // This bus has no EEPROM.
    return SM_ERROR_NO_DRIVER;
}

#ifndef TESTSM_WITHOUT_SMBUS
PXISA_SM_API int32_t WINAPI PXISA_SystemModule_SMBusOperation(const char* name, const char* addressInfo,
                                                              int32_t protocol, int32_t address, int32_t command,
                                                              int32_t pec, int32_t wrBufCount, const uint8_t* wrBuf,
                                                              int32_t* rdBufCount, uint8_t* rdBuf) {
    auto* s = state();
    if (!s) return SM_ERROR_NO_DRIVER;
    // Recorded ahead of all checks, so the test can see what a refused operation was given.
    copy_text(s->last_name, name);
    copy_text(s->last_address_info, addressInfo);
    s->last_protocol = protocol;
    s->last_address = address;
    s->last_command = command;
    s->last_pec = pec;
    s->last_wr_count = wrBufCount;
    if (protocol < SMBUS_PROTOCOL_FIRST || protocol > SMBUS_PROTOCOL_LAST) return SM_ERROR_INVALID_PARAMETER;
    std::atomic<int32_t>* reg = bridge_register(*s, command);
    if (protocol == SMBUS_READ_WORD && address == 0x58 && reg) {
        ++s->reads;
        if (!rdBuf || !rdBufCount) return SM_ERROR_INVALID_PARAMETER;
        // A script entry is used up only once the buffers have passed their check. A nonzero
        // status returns before rdBuf is touched.
        const int32_t st = next_status(s->read_script, s->read_script_len, s->read_script_pos, s->read_status);
        if (st != 0) return st;
        const int32_t w = reg->load();
        // Low byte first: the power-on word 0xFF00 is handed out as 0x00, 0xFF.
        rdBuf[0] = uint8_t(w & 0xFF);
        rdBuf[1] = uint8_t((w >> 8) & 0xFF);
        *rdBufCount = 2;
        return SM_SUCCESS;
    }
    if (protocol == SMBUS_WRITE_WORD && address == 0x58 && reg) {
        ++s->writes;
        if (!wrBuf || wrBufCount != 2) return SM_ERROR_INVALID_PARAMETER;
        const int32_t st = next_status(s->write_script, s->write_script_len, s->write_script_pos, s->write_status);
        // A failing status leaves the register as it was. On success the bytes 0x01, 0xFE become
        // the word 0xFE01.
        if (st != 0) return st;
        *reg = int32_t(wrBuf[0] | (wrBuf[1] << 8));
        if (rdBufCount) *rdBufCount = 0;
        return SM_SUCCESS;
    }
    ++s->other_ops;
    return SM_ERROR_OPERATION;  // no such device on this bus
}
#endif
