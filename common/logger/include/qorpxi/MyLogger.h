// MyLogger: the log object of the DLLs that keep a log file (the PXI Express trigger manager and the
// controller system module driver). One implementation; each DLL describes itself with a
// MyLoggerProfile: its registry key and value names, its file name and its trace line.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include <windows.h>

// Size of the log path buffer; the folder value is read into one of the same size.
#define MYLOGGER_PATH_BUFFER 360
#define MYLOGGER_DEFAULT_FOLDER "C:\\Temp"

struct MyLoggerProfile {
    const char* key64;        // settings key under HKLM on a 64-bit host (the Wow6432Node form)
    const char* key32;        // on a 32-bit host
    const char* levelValue;   // DWORD: level (v mod 10) and append mode (v > 9)
    const char* folderValue;  // string: folder of the log file
    const char* fileName;     // the log file's name, in that folder or in C:\Temp
    const char* traceFormat;  // written to standard error before the file is opened; %s = path
    bool alwaysOn;            // a level below 1 becomes 9 in append mode; else level 0 = no log
};

struct MyLogSettings {
    int level;  // 0 = no log
    bool append;
};

// The rule both DLLs share: no key gives level 9 afresh; an unread value, 0 or a multiple of 10
// gives level 0; otherwise level v mod 10, appending when v > 9.
MyLogSettings MyLogSettingsFor(bool key_opened, bool value_read, DWORD value);
// As above, then the always-on replacement when the profile asks for it.
MyLogSettings MyLogSettingsFor(const MyLoggerProfile& profile, bool key_opened, bool value_read, DWORD value);
// True unless the system has no WOW64 folder (a 32-bit Windows).
bool MyLoggerHostIs64Bit();
const char* MyLoggerSettingsKey(const MyLoggerProfile& profile);
// <folder>\<file>, or C:\Temp\<file> for a null or empty folder, cut to fit `size` bytes.
void MyLoggerBuildPath(const char* folder, const char* fileName, char* path, size_t size);

class MyLogger {
public:
    MyLogger() = default;
    ~MyLogger();
    MyLogger(const MyLogger&) = delete;
    MyLogger& operator=(const MyLogger&) = delete;

    // Reads the profile's settings from the registry, writes the trace line and opens the file; a
    // file that cannot be opened sends the log to standard output. With level 0 nothing is done.
    // Returns the settings it applied.
    MyLogSettings configure(const MyLoggerProfile& profile);

    // Opens path for appending ("a") or afresh ("w"); on failure writes the error line to
    // standard error and returns false.
    bool initLogFile(const char* path, bool append);
    void closeLogFile();
    void setLevel(int level);

    int level() const { return m_level; }
    bool append() const { return m_append; }
    bool useStdout() const { return m_useStdout; }
    void setUseStdout(bool on) { m_useStdout = on; }
    void setPrefix(bool on) { m_prefix = on; }
    const char* fileName() const { return m_fileName; }
    bool isOpen() const { return m_file != nullptr; }
    bool enabled(int threshold) const { return m_level >= threshold && (m_file || m_useStdout); }

    // One line, when the level is at least threshold: "Pid[%d]-[unit:line]: " (with the prefix
    // flag), the formatted text and a newline, to the file and, with the flag, standard output.
    void log(int threshold, const char* unit, int line, const char* format, ...) __attribute__((format(printf, 5, 6)));
    void vlog(int threshold, const char* unit, int line, const char* format, va_list args);

private:
    int m_level = 9;
    char m_fileName[256] = {};
    bool m_append = true;
    bool m_useStdout = false;
    bool m_prefix = false;
    HANDLE m_file = nullptr;  // the open log file, opened for appending or truncated; null when none
};
