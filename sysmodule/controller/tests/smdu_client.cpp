// A program that uses QORPXIeSMDu.dll as an application does, one line of output per call:
//   smdu_client DLL COMMAND... with the commands
//     count VENDOR MODEL | name VENDOR MODEL INDEX | info NAME ADDRESS FIELD | eeprom NAME ADDRESS
//     op NAME ADDRESS PROTOCOL ADDRESS COMMAND WRCOUNT WR0 WR1   (read count starts at -99)
//     read-word-nocount NAME ADDRESS ADDRESS COMMAND   (no read-count variable)
//     hold-until FILE     takes the chassis SMBus mutex, says "held", releases when FILE exists
//     die-holding         takes the chassis SMBus mutex, says "held" and exits without releasing
// Exit code 0 when the DLL loaded and every command was understood.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qorpxi/pxisa_sysmodule.h"

namespace {

const char kChassisMutex[] = "Global\\KELRIN_PXI_CHASSIS_SMBUS_SHARED_MUTEX";

// CreateMutexA either creates the mutex or opens the existing one, and FALSE means that neither
// case grants ownership. The wait does that, and it has no time limit. The handle is returned
// owned, or null is returned.
HANDLE take_chassis_mutex() {
    HANDLE m = CreateMutexA(nullptr, FALSE, kChassisMutex);
    if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return nullptr;
    printf("held\n");
    // A piped stdout is buffered, so without this flush a waiting parent would not see "held"
    // while the mutex is held. For die-holding the text would be lost, as _exit does not flush
    // stdio.
    fflush(stdout);
    return m;
}

// Past the end of argv this yields an empty string and leaves i alone, so a missing number becomes
// 0 and the command loop still ends.
std::string arg(char** argv, int& i, int argc) { return i < argc ? argv[i++] : ""; }

}  // namespace

// The DLL is loaded once and the commands run in order within that one load, so state the DLL
// keeps lasts from one command to the next. A failed load, a missing export or an unknown command
// exits with 2, a mutex that could not be taken with 3. A failing status from the DLL is only
// printed.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll) {
        printf("load failed: %lu\n", (unsigned long)GetLastError());
        return 2;
    }
    auto get_count =
        reinterpret_cast<PFN_PXISA_SystemModule_GetCount>(GetProcAddress(dll, "PXISA_SystemModule_GetCount"));
    auto get_name = reinterpret_cast<PFN_PXISA_SystemModule_GetName>(GetProcAddress(dll, "PXISA_SystemModule_GetName"));
    auto get_info = reinterpret_cast<PFN_PXISA_SystemModule_GetInformation>(
        GetProcAddress(dll, "PXISA_SystemModule_GetInformation"));
    auto get_eeprom = reinterpret_cast<PFN_PXISA_SystemModule_GetChassisEEPROM>(
        GetProcAddress(dll, "PXISA_SystemModule_GetChassisEEPROM"));
    auto smbus = reinterpret_cast<PFN_PXISA_SystemModule_SMBusOperation>(
        GetProcAddress(dll, "PXISA_SystemModule_SMBusOperation"));
    if (!get_count || !get_name || !get_info || !get_eeprom || !smbus) return 2;

    // The header has no increment: each branch consumes its own arguments through i. One argument
    // too few makes the next command's name be read as data.
    for (int i = 2; i < argc;) {
        const std::string cmd = argv[i++];
        if (cmd == "count") {
            const std::string v = arg(argv, i, argc), m = arg(argv, i, argc);
            int32_t count = -99;
            const int32_t st = get_count(v.c_str(), m.c_str(), &count);
            printf("count st=%d count=%d\n", st, count);
        } else if (cmd == "name") {
            const std::string v = arg(argv, i, argc), m = arg(argv, i, argc);
            const int index = atoi(arg(argv, i, argc).c_str());
            char name[256], address[256];
            // The fill shows whether the call wrote at all: [] means it stored an empty string, a
            // run of S that it stored nothing. The terminator at 255 keeps the printf in bounds in
            // the second case.
            memset(name, 'S', sizeof(name));
            memset(address, 'S', sizeof(address));
            name[255] = address[255] = 0;
            const int32_t st = get_name(v.c_str(), m.c_str(), index, name, address);
            printf("name st=%d name=[%s] address=[%s]\n", st, name, address);
        } else if (cmd == "info") {
            const std::string n = arg(argv, i, argc), a = arg(argv, i, argc);
            const int field = atoi(arg(argv, i, argc).c_str());
            int32_t value = -99;
            const int32_t st = get_info(n.c_str(), a.c_str(), field, &value);
            printf("info st=%d value=%d\n", st, value);
        } else if (cmd == "eeprom") {
            const std::string n = arg(argv, i, argc), a = arg(argv, i, argc);
            uint8_t image[256];
            memset(image, 0x77, sizeof(image));
            const int32_t st = get_eeprom(n.c_str(), a.c_str(), image);
            printf("eeprom st=%d bytes=%02x%02x%02x%02x sum=%02x%02x\n", st, image[0], image[1], image[2], image[3],
                   image[0x79], image[0x7A]);
        } else if (cmd == "op") {
            const std::string n = arg(argv, i, argc), a = arg(argv, i, argc);
            int32_t v[6];
            // Base 0 accepts 0xB0 as well as 176, but a leading zero means octal. The order is
            // protocol, address, command, write count, then the two write bytes.
            for (int32_t& x : v) x = int32_t(strtol(arg(argv, i, argc).c_str(), nullptr, 0));
            const uint8_t wr[2] = {uint8_t(v[4]), uint8_t(v[5])};
            uint8_t rd[34];
            memset(rd, 0x77, sizeof(rd));
            int32_t count = -99;
            const int32_t st = smbus(n.c_str(), a.c_str(), v[0], v[1], v[2], 0, v[3], wr, &count, rd);
            printf("op st=%d count=%d data=%02x %02x\n", st, count, rd[0], rd[1]);
        } else if (cmd == "read-word-nocount") {
            const std::string n = arg(argv, i, argc), a = arg(argv, i, argc);
            const int32_t address = int32_t(strtol(arg(argv, i, argc).c_str(), nullptr, 0));
            const int32_t command = int32_t(strtol(arg(argv, i, argc).c_str(), nullptr, 0));
            uint8_t rd[2] = {0x77, 0x77};
            const int32_t st =
                smbus(n.c_str(), a.c_str(), SMBUS_READ_WORD, address, command, 0, 0, nullptr, nullptr, rd);
            printf("op st=%d data=%02x %02x\n", st, rd[0], rd[1]);
        } else if (cmd == "hold-until") {
            const std::string file = arg(argv, i, argc);
            // The file is polled every 2 ms, so the parent decides how long other users of the
            // mutex stay blocked.
            HANDLE m = take_chassis_mutex();
            if (!m) return 3;
            struct stat st;
            while (::stat(file.c_str(), &st) != 0) usleep(2000);
            ReleaseMutex(m);
            printf("released\n");
        } else if (cmd == "die-holding") {
            if (!take_chassis_mutex()) return 3;
            // Leaving without ReleaseMutex abandons the mutex, and Windows reports WAIT_ABANDONED
            // to the next waiter.
            _exit(0);
        } else {
            printf("unknown command %s\n", cmd.c_str());
            return 2;
        }
        fflush(stdout);
    }
    FreeLibrary(dll);
    return 0;
}
