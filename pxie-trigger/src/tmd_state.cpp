// Process attach and detach of the PXI Express trigger manager, the log settings and the table
// transfers with the trigger state driver.
#include <stdio.h>
#include <string.h>

#include <string>

#include "KlnPXIeTMDu.h"

// The logger is configured first in TmdProcessAttach, before the registry, device and table work
// there.
MyLogger g_logger;
bool g_bWow6432Node = false;
HANDLE g_hTrigDevice = INVALID_HANDLE_VALUE;
TrigMgrInfo gs_TrigMgrInfo;
// Null means there is nothing to unload; TmdProcessDetach checks for that and sets it back to null
// after freeing.
HMODULE g_hSystemModule = nullptr;

const MyLoggerProfile kTmdLogProfile = {
    "SOFTWARE\\Wow6432Node\\KELRIN",
    "SOFTWARE\\KELRIN",
    "DebugLogLeve",
    "DebugLogFolder",
    TMD_LOG_FILE_NAME,
    "TRACE: PXI Chassis Module DllMain() attempting to open logfile[%s].\n",
    true,  // logging cannot be switched off
};

TmdLogSettings TmdLogSettingsFor(bool key_opened, bool value_read, DWORD value) {
    return MyLogSettingsFor(kTmdLogProfile, key_opened, value_read, value);
}

bool TmdHostIs64Bit() { return MyLoggerHostIs64Bit(); }

const char* TmdSettingsKey() { return MyLoggerSettingsKey(kTmdLogProfile); }

void TmdBuildLogPath(const char* folder, char* path, size_t size) {
    MyLoggerBuildPath(folder, TMD_LOG_FILE_NAME, path, size);
}

BOOL ReadTrigMgrInfo() {
    // Read aside: a transfer that breaks part way leaves the process's copy as it was.
    static TrigMgrInfo scratch;
    // The same buffer goes in and comes out, so it starts as the current copy; bytes the transfer
    // does not touch then keep their present values when it is copied back.
    scratch = gs_TrigMgrInfo;
    DWORD returned = 0;
    if (!DeviceIoControl(g_hTrigDevice, IOCTL_TRIGMGR_READ_INFO, &scratch, sizeof(scratch), &scratch, sizeof(scratch),
                         &returned, nullptr))
        return FALSE;
    gs_TrigMgrInfo = scratch;
    return TRUE;
}

BOOL WriteChassisRecord(int index) {
    DWORD returned = 0;
    // The whole table is sent, and this word names the one record to store, so it must be set
    // before the transfer. With index 2 the driver stores chassis[2]; index must lie inside
    // chassis[].
    gs_TrigMgrInfo.nWriteIndex = index;
    return DeviceIoControl(g_hTrigDevice, IOCTL_TRIGMGR_WRITE_CHASSIS, &gs_TrigMgrInfo, sizeof(gs_TrigMgrInfo),
                           &gs_TrigMgrInfo, sizeof(gs_TrigMgrInfo), &returned, nullptr);
}

void TmdProcessAttach() {
    g_logger.configure(kTmdLogProfile);

    HKEY pxisa = nullptr;
    // Presence of the key is all that counts, so the handle is closed at once.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\PXISA", 0, KEY_READ, &pxisa) == ERROR_SUCCESS) {
        g_bWow6432Node = true;
        RegCloseKey(pxisa);
    }

    g_hTrigDevice = CreateFileA(TMD_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);

    // Zeroing comes before the read: if the device did not open, the read fails and the process
    // starts from an empty table with a client count of 1.
    memset(&gs_TrigMgrInfo, 0, sizeof(gs_TrigMgrInfo));
    ReadTrigMgrInfo();
    gs_TrigMgrInfo.nTotalClient += 1;
}

// The device is closed last because the read at the top still needs it. Both globals are reset, so
// a second call neither frees the library nor closes the handle again.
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
