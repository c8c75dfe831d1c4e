// QORPXIeTMDu.dll's entry point: set-up at process attach, tear-down at process detach. The load
// never fails, whatever fails inside.
#include <qorbase/guarded.h>
#include <qorwin/dllmain.h>

#include "KlnPXIeTMDu.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinst, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    return qor::guarded(TRUE, [&] {
        if (reason == DLL_PROCESS_ATTACH)
            TmdProcessAttach();
        else if (reason == DLL_PROCESS_DETACH)
            TmdProcessDetach();
        return TRUE;
    });
}

QOR_DLL_ENTRY(DllMain)
