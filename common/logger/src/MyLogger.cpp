/*
 * Turns registry settings into a log level and an open log file, then writes formatted lines to
 * it. configure reads the key, derives level and append mode through MyLogSettingsFor, builds the
 * path and opens the file, falling back to standard output. From then on log hands its arguments
 * to vlog, which drops a line unless the level reaches the threshold and a destination exists. The
 * MyLogger object owns the file handle.
 */
#include "qorpxi/MyLogger.h"

#include <windows.h>

#include <string.h>

#include <string>

namespace {

// Append mode writes every line at the end of the file, as other processes may log to it too.
HANDLE open_log_file(const char* path, bool append) {
    if (!path) return nullptr;
    // FILE_APPEND_DATA without general write access makes the system place each write at the
    // current end of the file, and the sharing flags let other processes keep the same log open.
    HANDLE h = CreateFileA(path, append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

struct RegistrySettings {
    bool key_opened = false;
    bool value_read = false;
    DWORD value = 0;
    std::string folder;
};

RegistrySettings read_registry(const MyLoggerProfile& profile) {
    RegistrySettings out;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MyLoggerSettingsKey(profile), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    out.key_opened = true;
    DWORD type = 0, size = sizeof(out.value);
    out.value_read = RegQueryValueExA(key, profile.levelValue, nullptr, &type, reinterpret_cast<LPBYTE>(&out.value),
                                      &size) == ERROR_SUCCESS &&
                     type == REG_DWORD && size == sizeof(out.value);
    // Read whole, however long; building the path cuts it to the path buffer.
    DWORD fsize = 0;
    // The first query passes no buffer and only fetches the byte count; the second fills a string
    // of that size. A registry string may lack its terminator, hence the bounded strnlen, which
    // also drops a terminator that was stored.
    if (RegQueryValueExA(key, profile.folderValue, nullptr, &type, nullptr, &fsize) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && fsize > 0) {
        out.folder.assign(fsize, '\0');
        if (RegQueryValueExA(key, profile.folderValue, nullptr, &type, reinterpret_cast<LPBYTE>(out.folder.data()),
                             &fsize) == ERROR_SUCCESS)
            out.folder.resize(strnlen(out.folder.data(), fsize < out.folder.size() ? fsize : out.folder.size()));
        else
            out.folder.clear();
    }
    RegCloseKey(key);
    return out;
}

}  // namespace

MyLogSettings MyLogSettingsFor(bool key_opened, bool value_read, DWORD value) {
    if (!key_opened) return {9, false};
    // For example, 7 gives level 7 with a fresh file, 17 gives level 7 appending, and 20 gives
    // level 0.
    if (!value_read || value % 10 == 0) return {0, false};
    return {int(value % 10), value > 9};
}

MyLogSettings MyLogSettingsFor(const MyLoggerProfile& profile, bool key_opened, bool value_read, DWORD value) {
    MyLogSettings s = MyLogSettingsFor(key_opened, value_read, value);
    // A missing key has already given level 9, so it still starts a fresh file; a value of 10 ends
    // here as level 9 appending.
    if (profile.alwaysOn && s.level < 1) s = {9, true};
    return s;
}

bool MyLoggerHostIs64Bit() {
    char dir[MAX_PATH];
    // The outcome is read from the last error alone, so a code left by an earlier call must be
    // cleared first.
    SetLastError(ERROR_SUCCESS);
    GetSystemWow64DirectoryA(dir, sizeof(dir));
    return GetLastError() != ERROR_CALL_NOT_IMPLEMENTED;
}

const char* MyLoggerSettingsKey(const MyLoggerProfile& profile) {
    return MyLoggerHostIs64Bit() ? profile.key64 : profile.key32;
}

void MyLoggerBuildPath(const char* folder, const char* fileName, char* path, size_t size) {
    if (!path || size == 0) return;
    snprintf(path, size, "%s\\%s", folder && folder[0] ? folder : MYLOGGER_DEFAULT_FOLDER, fileName);
}

MyLogger::~MyLogger() { closeLogFile(); }

void MyLogger::closeLogFile() {
    if (m_file) CloseHandle(m_file);
    m_file = nullptr;
}

void MyLogger::setLevel(int level) { m_level = level < 0 ? 0 : level > 9 ? 9 : level; }

bool MyLogger::initLogFile(const char* path, bool append) {
    HANDLE f = open_log_file(path, append);
    if (!f) {
        fprintf(stderr, "ERROR: MyLogger::initLogFile(%s, %d).\n", path ? path : "", append ? 1 : 0);
        return false;
    }
    // The old file is closed only once the new one is open, so a failed call leaves the current
    // log in use.
    closeLogFile();
    m_file = f;
    m_append = append;
    strncpy(m_fileName, path, sizeof(m_fileName) - 1);
    m_fileName[sizeof(m_fileName) - 1] = '\0';
    return true;
}

MyLogSettings MyLogger::configure(const MyLoggerProfile& profile) {
    const RegistrySettings reg = read_registry(profile);
    const MyLogSettings s = MyLogSettingsFor(profile, reg.key_opened, reg.value_read, reg.value);
    setLevel(s.level);
    if (m_level == 0) return s;
    char path[MYLOGGER_PATH_BUFFER];
    MyLoggerBuildPath(reg.folder.c_str(), profile.fileName, path, sizeof(path));
    fprintf(stderr, profile.traceFormat, path);
    if (!initLogFile(path, s.append)) setUseStdout(true);
    return s;
}

void MyLogger::vlog(int threshold, const char* unit, int line, const char* format, va_list args) {
    if (!enabled(threshold)) return;
    // Built whole and written with one call, so that lines of concurrent callers do not mix.
    char text[1024];
    int n = 0;
    if (m_prefix) n = snprintf(text, sizeof(text), "Pid[%d]-[%s:%d]: ", int(GetCurrentProcessId()), unit, line);
    if (n < 0) n = 0;
    // One byte is held back for the newline: longer text is cut, and the newline still fits at
    // index 1022 with the terminator at 1023.
    if (size_t(n) < sizeof(text) - 1) vsnprintf(text + n, sizeof(text) - 1 - size_t(n), format, args);
    text[sizeof(text) - 2] = '\0';
    strcat(text, "\n");
    if (m_file) {
        DWORD written = 0;
        WriteFile(m_file, text, DWORD(strlen(text)), &written, nullptr);
    }
    if (m_useStdout) {
        fputs(text, stdout);
        fflush(stdout);
    }
}

void MyLogger::log(int threshold, const char* unit, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(threshold, unit, line, format, args);
    va_end(args);
}
