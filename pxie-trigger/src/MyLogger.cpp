/*
 * Opens the log file and keeps it open, turning Windows paths into host paths first.
 */
#include "MyLogger.h"

#include <string.h>

#include "qorbase/root.h"

namespace {

// This platform's C runtime opens host paths: a drive path goes through the root's drive C:.
FILE* open_text_stream(const char* path, const char* mode) {
    if (!path) return nullptr;
    if (qor::base::is_windows_path(path)) {
        auto host = qor::base::windows_to_host(path);
        return host ? fopen(host->c_str(), mode) : nullptr;
    }
    return fopen(path, mode);
}

}  // namespace

MyLogger::~MyLogger() {
    if (m_file) fclose(m_file);
}

void MyLogger::setLevel(int level) { m_level = level < 0 ? 0 : level > 9 ? 9 : level; }

bool MyLogger::initLogFile(const char* path, bool append) {
    FILE* f = open_text_stream(path, append ? "a" : "w");
    if (!f) {
        fprintf(stderr, "ERROR: MyLogger::initLogFile(%s, %d).\n", path ? path : "", append ? 1 : 0);
        return false;
    }
    // The old file is closed only now, so a failed open leaves the current log, mode and name in
    // place.
    if (m_file) fclose(m_file);
    m_file = f;
    m_append = append;
    strncpy(m_fileName, path, sizeof(m_fileName) - 1);
    // strncpy adds no NUL when path has 255 characters or more; such a name is cut.
    m_fileName[sizeof(m_fileName) - 1] = '\0';
    return true;
}
