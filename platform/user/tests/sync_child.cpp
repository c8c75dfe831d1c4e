// Helper child for the cross-process tests: does one thing with the Win32 calls, then exits.
//   exit CODE                 exit with CODE
//   sleep MS                  sleep, exit 0
//   hold NAME READY           take the named mutex, create file READY, sleep until killed
//   hold-ms NAME READY MS     take it, create READY, hold it MS, release, exit 0
//   exit-holding NAME         take it and exit without releasing
//   exists NAME               exit 0 when CreateMutexA finds NAME existing, 1 when it creates it
//   wait NAME MS              wait on the named mutex: exit 0 obtained, 1 timed out, 2 abandoned
//   args OUT ...              write the arguments after OUT to file OUT, each ended by NUL
//   root EXPECTED             exit 0 when QORPXI_ROOT is EXPECTED
//   cwd OUT                   write the working directory to OUT
//   set-event NAME            set the named event, exit 0
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <windows.h>

#include <string>

namespace {

bool write_file(const char* path, const std::string& text) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

HANDLE take(const char* name) {
    HANDLE m = CreateMutexA(nullptr, FALSE, name);
    if (!m) exit(90);
    DWORD r = WaitForSingleObject(m, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) exit(91);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 99;
    std::string mode = argv[1];
    if (mode == "exit" && argc == 3) return int(strtoul(argv[2], nullptr, 0));
    if (mode == "sleep" && argc == 3) {
        Sleep(DWORD(atoi(argv[2])));
        return 0;
    }
    if (mode == "hold" && argc == 4) {
        take(argv[2]);
        if (!write_file(argv[3], "held")) return 92;
        Sleep(INFINITE);
    }
    if (mode == "hold-ms" && argc == 5) {
        HANDLE m = take(argv[2]);
        if (!write_file(argv[3], "held")) return 92;
        Sleep(DWORD(atoi(argv[4])));
        return ReleaseMutex(m) ? 0 : 93;
    }
    if (mode == "exit-holding" && argc == 3) {
        take(argv[2]);
        return 0;
    }
    if (mode == "exists" && argc == 3) {
        HANDLE m = CreateMutexA(nullptr, FALSE, argv[2]);
        if (!m) return 90;
        return GetLastError() == ERROR_ALREADY_EXISTS ? 0 : 1;
    }
    if (mode == "wait" && argc == 4) {
        HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, argv[2]);
        if (!m) return 90;
        switch (WaitForSingleObject(m, DWORD(atoi(argv[3])))) {
        case WAIT_OBJECT_0: return 0;
        case WAIT_TIMEOUT: return 1;
        case WAIT_ABANDONED: return 2;
        default: return 93;
        }
    }
    if (mode == "args" && argc >= 3) {
        std::string out;
        for (int i = 3; i < argc; ++i) out.append(argv[i]).push_back('\0');
        return write_file(argv[2], out) ? 0 : 92;
    }
    if (mode == "root" && argc == 3) {
        const char* r = getenv("QORPXI_ROOT");
        return r && strcmp(r, argv[2]) == 0 ? 0 : 1;
    }
    if (mode == "set-event" && argc == 3) {
        HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
        return ev && SetEvent(ev) ? 0 : 90;
    }
    if (mode == "cwd" && argc == 3) {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) return 92;
        return write_file(argv[2], buf) ? 0 : 92;
    }
    return 99;
}
