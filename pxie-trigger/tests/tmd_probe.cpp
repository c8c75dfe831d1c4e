// Runs the DLL's process attach and detach in a process of its own and shows the state they set:
//   tmd_probe [store INDEX STAMP | read]...
// "store" fills chassis record INDEX of the process's table with STAMP and stores it; "read"
// reads the table and prints the first byte of each record and the header words.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KlnPXIeTMDu.h"

static void print_table(const char* what) {
    printf("%s total=%d size=%d index=%d records=", what, gs_TrigMgrInfo.nTotalClient, gs_TrigMgrInfo.gs_vtChassiSize,
           gs_TrigMgrInfo.nWriteIndex);
    for (int i = 0; i < TRIGMGR_MAX_CHASSIS; ++i) printf("%s%d", i ? "," : "", gs_TrigMgrInfo.chassis[i].ucClientSize);
    printf("\n");
}

int main(int argc, char** argv) {
    TmdProcessAttach();
    printf("level=%d append=%d stdout=%d wow=%d device=%d file=%s\n", g_logger.level(), g_logger.append() ? 1 : 0,
           g_logger.useStdout() ? 1 : 0, g_bWow6432Node ? 1 : 0, g_hTrigDevice != INVALID_HANDLE_VALUE ? 1 : 0,
           g_logger.fileName());
    print_table("attach");
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "store") == 0 && i + 2 < argc) {
            int index = atoi(argv[i + 1]);
            memset(&gs_TrigMgrInfo.chassis[index], atoi(argv[i + 2]), sizeof(TrigChassisInfo));
            printf("store=%d\n", WriteChassisRecord(index) ? 1 : 0);
            i += 2;
        } else if (strcmp(argv[i], "read") == 0) {
            printf("read=%d\n", ReadTrigMgrInfo() ? 1 : 0);
            print_table("table");
        }
    }
    TmdProcessDetach();
    printf("detach total=%d device=%d\n", gs_TrigMgrInfo.nTotalClient, g_hTrigDevice != INVALID_HANDLE_VALUE ? 1 : 0);
    return 0;
}
