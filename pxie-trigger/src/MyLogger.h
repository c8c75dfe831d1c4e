// The DLL's log object: level and mode from the registry, and a log file that is opened at attach
// and kept open, though no line is ever written to it.
#pragma once

#include <stdio.h>

class MyLogger {
public:
    MyLogger() = default;
    ~MyLogger();
    MyLogger(const MyLogger&) = delete;
    MyLogger& operator=(const MyLogger&) = delete;

    // Opens path for appending ("a") or afresh ("w"); on failure writes the error line to
    // standard error and returns false.
    bool initLogFile(const char* path, bool append);
    void setLevel(int level);

    int level() const { return m_level; }
    bool append() const { return m_append; }
    bool useStdout() const { return m_useStdout; }
    void setUseStdout(bool on) { m_useStdout = on; }
    const char* fileName() const { return m_fileName; }
    bool isOpen() const { return m_file != nullptr; }

private:
    int m_level = 9;
    char m_fileName[256] = {};
    bool m_append = true;
    bool m_useStdout = false;
    FILE* m_file = nullptr;
};
