// Under Wine: QORPXITrigMgr.dll, loaded as a Windows program loads it, against the trigger manager
// service running under qorsys on this machine. The DLL finds the service through the "Port" value
// this program writes into the prefix's registry.
//   wine_trigger_client PORT route   waits for the service, reserves line 4 of segment 2 and drives
//                                     it from segment 1; the line then reads as routed
//   wine_trigger_client PORT clear   clears the label's routes and reservations
//   wine_trigger_client PORT none    waits for a service that has no chassis: opening chassis 1 is
//                                     refused as invalid (not left uncompleted, as with no service)
// The caller reads the bridge registers of the machine between route and clear.
#include <stdlib.h>
#include <string.h>

#include "qorpxi/pxisa_chassistrig.h"
#include "wine_check.h"

namespace {

const char kLabel[] = "wine";

bool set_port(DWORD port) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok =
        RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[2], "route") != 0 && strcmp(argv[2], "clear") != 0 && strcmp(argv[2], "none") != 0)) {
        fprintf(stderr, "usage: wine_trigger_client PORT route|clear|none\n");
        return 2;
    }
    const bool route = strcmp(argv[2], "route") == 0;
    const bool none = strcmp(argv[2], "none") == 0;
    check(set_port(DWORD(atoi(argv[1]))), "Port written to the prefix's registry");
    HMODULE dll = LoadLibraryA("QORPXITrigMgr.dll");
    check(dll != nullptr, "QORPXITrigMgr.dll loaded");
    auto open = export_of<PXISA_ChassisTrig_OpenChassis_t>(dll, "PXISA_ChassisTrig_OpenChassis");
    auto close = export_of<PXISA_ChassisTrig_CloseChassis_t>(dll, "PXISA_ChassisTrig_CloseChassis");
    auto reserve = export_of<PXISA_ChassisTrig_SetReservation_t>(dll, "PXISA_ChassisTrig_SetReservation");
    auto set_route = export_of<PXISA_ChassisTrig_SetRoute_t>(dll, "PXISA_ChassisTrig_SetRoute");
    auto line_info = export_of<PXISA_ChassisTrig_GetLineInformation_t>(dll, "PXISA_ChassisTrig_GetLineInformation");
    auto clear_all = export_of<PXISA_ChassisTrig_ClearAllRoutesAndReservations_t>(
        dll, "PXISA_ChassisTrig_ClearAllRoutesAndReservations");
    if (g_failures) return 1;

    // The service opens its port after its start-up scan: asked until it answers, for 20 s at most.
    int32_t handle = -1;
    int32_t status = PXISA_TRIG_NOT_COMPLETED;
    for (DWORD start = GetTickCount(); GetTickCount() - start < 20000; Sleep(20)) {
        status = open(1, kLabel, &handle);
        if (status != PXISA_TRIG_NOT_COMPLETED) break;
    }
    if (none) {
        printf("chassis 1: status %d\n", int(status));
        check(status == PXISA_TRIG_INVALID && handle == -1, "chassis 1 refused by a service without chassis");
        FreeLibrary(dll);
        return g_failures ? 1 : 0;
    }
    check(status == PXISA_TRIG_SUCCESS && handle >= 0, "chassis 1 opened through the service");
    if (g_failures) return 1;

    if (route) {
        check(reserve(handle, 2, 4, 1) == PXISA_TRIG_SUCCESS, "line 4 of segment 2 reserved");
        check(set_route(handle, 1, 4, 2, 4) == PXISA_TRIG_SUCCESS, "segment 2 line 4 driven from segment 1");
        int32_t state = -99, source_bus = -99, source_line = -99;
        char owner[PXISA_TRIG_LABEL_BUFFER] = "untouched";
        check(line_info(handle, 2, 4, &state, &source_bus, &source_line, owner) == PXISA_TRIG_SUCCESS,
              "line information read");
        printf("segment 2 line 4: state %d, source %d:%d, owner \"%s\"\n", int(state), int(source_bus),
               int(source_line), owner);
        check(state == kPXISA_Trig_Routed && source_bus == 1 && source_line == 4 && strcmp(owner, kLabel) == 0,
              "the line is routed from 1:4 and held by wine");
    } else {
        check(clear_all(handle) == PXISA_TRIG_SUCCESS, "routes and reservations cleared");
    }
    close(handle);
    FreeLibrary(dll);
    return g_failures ? 1 : 0;
}
