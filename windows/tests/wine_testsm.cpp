// A stand-in system module driver for the Wine tests (Wine has no SMBus): the two trigger-bridge
// registers of address 0x58 in a small file beside the DLL, which every process that loads it
// shares and the test reads from outside Wine. Each operation holds a lock on the file.
#define PXISA_SYSMODULE_EXPORTS
#include <windows.h>

#include <string.h>

#include "qorpxi/pxisa_sysmodule.h"

namespace {

// Register words in file order: 0x1C (bridge 0), 0x1E (bridge 1); byte 0 direction, byte 1 enable.
const uint16_t kPowerOn[2] = {0xFF00, 0xFF00};

HANDLE open_registers() {
    char path[MAX_PATH];
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&kPowerOn), &self);
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH - 16) return INVALID_HANDLE_VALUE;
    strcpy(strrchr(path, '\\') + 1, "testsm.registers");
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs change on the register words under the file's lock; false when the file cannot be used.
template <typename Change>
bool with_registers(Change change) {
    HANDLE file = open_registers();
    if (file == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at = {};
    bool ok = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, sizeof kPowerOn, 0, &at);
    if (ok) {
        uint16_t words[2];
        memcpy(words, kPowerOn, sizeof words);
        DWORD got = 0;
        ReadFile(file, words, sizeof words, &got, nullptr);
        if (got != 0 && got != sizeof words) memcpy(words, kPowerOn, sizeof words);
        if (change(words)) {
            DWORD put = 0;
            SetFilePointer(file, 0, nullptr, FILE_BEGIN);
            ok = WriteFile(file, words, sizeof words, &put, nullptr) && put == sizeof words;
        }
        UnlockFileEx(file, 0, sizeof kPowerOn, 0, &at);
    }
    CloseHandle(file);
    return ok;
}

}  // namespace

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetCount(const char* vendor, const char* model, int32_t* count) {
    if (!vendor || !model || !count) return SM_ERROR_INVALID_PARAMETER;
    *count = 1;
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetName(const char* vendor, const char* model, int32_t index, char* name,
                                                       char* addressInfo) {
    if (!vendor || !model || !name || !addressInfo || index != 1) return SM_ERROR_INVALID_PARAMETER;
    strcpy(name, "ctl1");
    strcpy(addressInfo, "winebus:0");
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_SMBusOperation(const char* name, const char* addressInfo,
                                                              int32_t protocol, int32_t address, int32_t command,
                                                              int32_t, int32_t wrBufCount, const uint8_t* wrBuf,
                                                              int32_t* rdBufCount, uint8_t* rdBuf) {
    if (!name || !addressInfo) return SM_ERROR_INVALID_PARAMETER;
    const int reg = command == 0x1C ? 0 : command == 0x1E ? 1 : -1;
    if (address != 0x58 || reg < 0) return SM_ERROR_OPERATION;  // no such device on this bus
    if (protocol == SMBUS_READ_WORD) {
        if (!rdBuf || !rdBufCount) return SM_ERROR_INVALID_PARAMETER;
        uint16_t word = 0;
        if (!with_registers([&](uint16_t* words) {
                word = words[reg];
                return false;
            }))
            return SM_ERROR_OPERATION;
        rdBuf[0] = uint8_t(word & 0xFF);
        rdBuf[1] = uint8_t(word >> 8);
        *rdBufCount = 2;
        return SM_SUCCESS;
    }
    if (protocol == SMBUS_WRITE_WORD) {
        if (!wrBuf || wrBufCount != 2) return SM_ERROR_INVALID_PARAMETER;
        if (!with_registers([&](uint16_t* words) {
                words[reg] = uint16_t(wrBuf[0] | (wrBuf[1] << 8));
                return true;
            }))
            return SM_ERROR_OPERATION;
        if (rdBufCount) *rdBufCount = 0;
        return SM_SUCCESS;
    }
    return SM_ERROR_INVALID_PARAMETER;
}
