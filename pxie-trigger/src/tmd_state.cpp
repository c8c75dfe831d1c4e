// Process attach and detach of the PXI Express trigger manager, the log settings and the table
// transfers with the trigger state driver.
#include <stdio.h>
#include <string.h>

#include <string>

#include "KlnPXIeTMDu.h"

MyLogger g_logger;
bool g_bWow6432Node = false;
HANDLE g_hTrigDevice = INVALID_HANDLE_VALUE;
TrigMgrInfo gs_TrigMgrInfo;
HMODULE g_hSystemModule = nullptr;

TmdLogSettings TmdLogSettingsFor(bool key_opened, bool value_read, DWORD value) {
    TmdLogSettings s;
    if (!key_opened) {
        s = {9, false};
    } else if (!value_read || value % 10 == 0) {
        s = {0, false};
    } else {
        s = {int(value % 10), value > 9};
    }
    // Logging cannot be switched off.
    if (s.level < 1) s = {9, true};
    return s;
}

bool TmdHostIs64Bit() {
    char dir[MAX_PATH];
    SetLastError(ERROR_SUCCESS);
    GetSystemWow64DirectoryA(dir, sizeof(dir));
    return GetLastError() != ERROR_CALL_NOT_IMPLEMENTED;
}

const char* TmdSettingsKey() { return TmdHostIs64Bit() ? "SOFTWARE\\Wow6432Node\\KELRIN" : "SOFTWARE\\KELRIN"; }

void TmdBuildLogPath(const char* folder, char* path, size_t size) {
    if (!path || size == 0) return;
    if (folder && folder[0])
        snprintf(path, size, "%s\\%s", folder, TMD_LOG_FILE_NAME);
    else
        snprintf(path, size, "%s", TMD_DEFAULT_LOG_PATH);
}

BOOL ReadTrigMgrInfo() {
    // Read aside: a transfer that breaks part way leaves the process's copy as it was.
    static TrigMgrInfo scratch;
    scratch = gs_TrigMgrInfo;
    DWORD returned = 0;
    if (!DeviceIoControl(g_hTrigDevice, IOCTL_TRIGMGR_READ_INFO, &scratch, sizeof(scratch), &scratch,
                         sizeof(scratch), &returned, nullptr))
        return FALSE;
    gs_TrigMgrInfo = scratch;
    return TRUE;
}

BOOL WriteChassisRecord(int index) {
    DWORD returned = 0;
    gs_TrigMgrInfo.nWriteIndex = index;
    return DeviceIoControl(g_hTrigDevice, IOCTL_TRIGMGR_WRITE_CHASSIS, &gs_TrigMgrInfo, sizeof(gs_TrigMgrInfo),
                           &gs_TrigMgrInfo, sizeof(gs_TrigMgrInfo), &returned, nullptr);
}

namespace {

void read_log_settings(TmdLogSettings& settings, std::string& folder) {
    folder.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, TmdSettingsKey(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        settings = TmdLogSettingsFor(false, false, 0);
        return;
    }
    DWORD value = 0, type = 0, size = sizeof(value);
    bool read = RegQueryValueExA(key, "DebugLogLeve", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) ==
                    ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof(value);
    settings = TmdLogSettingsFor(true, read, value);
    // Read whole, however long; building the path cuts it to the path buffer.
    DWORD fsize = 0;
    if (RegQueryValueExA(key, "DebugLogFolder", nullptr, &type, nullptr, &fsize) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && fsize > 0) {
        folder.assign(fsize, '\0');
        if (RegQueryValueExA(key, "DebugLogFolder", nullptr, &type, reinterpret_cast<LPBYTE>(folder.data()),
                             &fsize) == ERROR_SUCCESS)
            folder.resize(strnlen(folder.data(), fsize < folder.size() ? fsize : folder.size()));
        else
            folder.clear();
    }
    RegCloseKey(key);
}

}  // namespace

void TmdProcessAttach() {
    TmdLogSettings settings;
    std::string folder;
    read_log_settings(settings, folder);
    g_logger.setLevel(settings.level);
    char path[TMD_PATH_BUFFER];
    TmdBuildLogPath(folder.c_str(), path, sizeof(path));

    fprintf(stderr, "TRACE: PXI Chassis Module DllMain() attempting to open logfile[%s].\n", path);
    if (!g_logger.initLogFile(path, settings.append)) g_logger.setUseStdout(true);

    HKEY pxisa = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\PXISA", 0, KEY_READ, &pxisa) == ERROR_SUCCESS) {
        g_bWow6432Node = true;
        RegCloseKey(pxisa);
    }

    g_hTrigDevice = CreateFileA(TMD_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);

    memset(&gs_TrigMgrInfo, 0, sizeof(gs_TrigMgrInfo));
    ReadTrigMgrInfo();
    gs_TrigMgrInfo.nTotalClient += 1;
}

void TmdProcessDetach() {
    ReadTrigMgrInfo();
    gs_TrigMgrInfo.nTotalClient -= 1;
    if (g_hSystemModule && gs_TrigMgrInfo.nTotalClient == 0) {
        FreeLibrary(g_hSystemModule);
        g_hSystemModule = nullptr;
    }
    if (g_hTrigDevice != INVALID_HANDLE_VALUE) {
        CloseHandle(g_hTrigDevice);
        g_hTrigDevice = INVALID_HANDLE_VALUE;
    }
}
