/* A DLL for the loader tests, built in several variants (tag, attach result, version record). Its
 * DllMain appends one line per call to the file named by QOR_MODTEST_LOG:
 *   attach|detach <tag> <hinstance> <its own file name as GetModuleFileNameA gives it> */
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>
#include <qorwin/dllmain.h>
#include <qorwin/exports.h>

#ifndef QOR_MODTEST_ATTACH_RESULT
#define QOR_MODTEST_ATTACH_RESULT TRUE
#endif

static void note(const char* what, HINSTANCE self) {
    const char* log = getenv("QOR_MODTEST_LOG");
    if (!log) return;
    char path[MAX_PATH] = "";
    if (GetModuleFileNameA(self, path, sizeof path) == 0) snprintf(path, sizeof path, "?");
    FILE* f = fopen(log, "a");
    if (!f) return;
    fprintf(f, "%s %s %p %s\n", what, QOR_MODTEST_TAG, (void*)self, path);
    fclose(f);
}

BOOL WINAPI DllMain(HINSTANCE hinst, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        note("attach", hinst);
        return QOR_MODTEST_ATTACH_RESULT;
    }
    if (reason == DLL_PROCESS_DETACH) note("detach", hinst);
    return TRUE;
}
QOR_DLL_ENTRY(DllMain)

DECLSPEC_EXPORT const char* QorModTestTag(void) { return QOR_MODTEST_TAG; }

DECLSPEC_EXPORT int QorModTestAdd(int a, int b) { return a + b; }

/* Ordinals and a decorated alias of QorModTestAdd; ordinal 9 names a symbol the module lacks. */
QOR_EXPORT_TABLE(
    "7 QorModTestAdd QorModTestAdd\n"
    "8 _QorModTestAdd@8 QorModTestAdd\n"
    "9 QorModTestNowhere QorModTestMissing\n"
    "10 QorModTestDep GetLastError\n")
