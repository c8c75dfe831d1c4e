// Process-wide state of the PXI Express trigger manager and its set-up and tear-down. The entry
// point and the exported functions live in their own files; everything here is plain process state
// that a test program can also drive without the DLL.
#pragma once

#include <windows.h>

#include "qorpxi/MyLogger.h"
#include "qorpxi/trigmgr_table.h"

#define TMD_PATH_BUFFER MYLOGGER_PATH_BUFFER
#define TMD_LOG_FILE_NAME "KlnPXIModel_TMD.log"
#define TMD_DEFAULT_LOG_PATH "C:\\Temp\\" TMD_LOG_FILE_NAME
#define TMD_DEVICE_PATH "\\\\.\\QORTMDRVSYS"

extern MyLogger g_logger;
extern bool g_bWow6432Node;
extern HANDLE g_hTrigDevice;
extern TrigMgrInfo gs_TrigMgrInfo;
// The bound system module driver; bound and forgotten by the chassis operations.
extern HMODULE g_hSystemModule;

using TmdLogSettings = MyLogSettings;
// What this DLL's log is called and where its settings live.
extern const MyLoggerProfile kTmdLogProfile;

// The log level and mode for what the KELRIN key gave: whether it opened, whether "DebugLogLeve"
// was read, and its value.
TmdLogSettings TmdLogSettingsFor(bool key_opened, bool value_read, DWORD value);
// The registry key of the log settings: the Wow6432Node one on a 64-bit host.
const char* TmdSettingsKey();
bool TmdHostIs64Bit();
// The log file path from the "DebugLogFolder" value (NULL or empty: the default path), cut to fit
// a buffer of `size` bytes.
void TmdBuildLogPath(const char* folder, char* path, size_t size);

// The table transfers with the trigger state driver. Their results are not checked by the
// operations: a failed transfer leaves the process's copy as it was.
BOOL ReadTrigMgrInfo();
BOOL WriteChassisRecord(int index);

// What the entry point does at process attach and detach.
void TmdProcessAttach();
void TmdProcessDetach();
