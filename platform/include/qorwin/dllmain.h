// The DLL entry point. A DLL writes, once, at file scope and after its DllMain is declared:
//
//     BOOL WINAPI DllMain(HINSTANCE hinst, DWORD reason, LPVOID reserved);
//     QOR_DLL_ENTRY(DllMain)
//
// DllMain then gets DLL_PROCESS_ATTACH when the module is mapped (before LoadLibraryA returns) and
// DLL_PROCESS_DETACH when it is unmapped by its last FreeLibrary or at process exit. Both run once
// per process whatever the number of loads, because the dynamic loader runs ELF constructors and
// destructors once per mapping. DllMain is not exported; nothing here is.
//
// hinst is the image base, the same value LoadLibraryA returns for the module. reserved is always
// NULL. When attach returns FALSE, LoadLibraryA reads that from the record below, unloads the
// module (DllMain then sees DLL_PROCESS_DETACH, as on Windows) and fails with
// ERROR_DLL_INIT_FAILED. A DLL linked to a program at build time has no LoadLibraryA to fail; its
// attach result is ignored.
//
// A C++ DLL with STB_GNU_UNIQUE symbols (inline statics of templates) cannot be unmapped by glibc:
// its detach then runs at process exit only. Build DLLs with -fno-gnu-unique to avoid that.
#pragma once

#include <stdint.h>

#include "qorwin/basetypes.h"
#include "qorwin/module.h"

// The loader finds this record by its section name in the module file and reads it in memory.
#define QOR_DLL_ENTRY_SECTION ".qorentry"
#define QOR_DLL_ENTRY_MAGIC 0x514F5245u  // "QORE"
#define QOR_DLL_ENTRY_NOT_RUN (-1)

struct qor_dll_entry_record {
    uint32_t magic;
    int32_t attach_result;  // QOR_DLL_ENTRY_NOT_RUN, or 1 / 0 for TRUE / FALSE from attach
};

#ifdef __cplusplus
#define QOR_DLL_EXTERN_C_ extern "C"
#define QOR_DLL_TRY_ try {
#define QOR_DLL_CATCH_(on_throw) \
    }                            \
    catch (...) {                \
        on_throw;                \
    }
#else
#define QOR_DLL_EXTERN_C_ extern
#define QOR_DLL_TRY_ {
#define QOR_DLL_CATCH_(on_throw) }
#endif

// __ehdr_start is the linker's symbol for this module's own ELF header: its image base.
#define QOR_DLL_ENTRY(fn)                                                                                     \
    QOR_DLL_EXTERN_C_ const char __ehdr_start[] __attribute__((visibility("hidden")));                        \
    static volatile struct qor_dll_entry_record qor_dll_entry_record_                                         \
        __attribute__((section(QOR_DLL_ENTRY_SECTION), used)) = {QOR_DLL_ENTRY_MAGIC, QOR_DLL_ENTRY_NOT_RUN}; \
    static int qor_dll_attached_;                                                                             \
    __attribute__((constructor)) static void qor_dll_process_attach_(void) {                                  \
        int ok = 0;                                                                                           \
        QOR_DLL_TRY_ ok = fn((HINSTANCE)(uintptr_t)__ehdr_start, DLL_PROCESS_ATTACH, NULL) ? 1 : 0;           \
        QOR_DLL_CATCH_(ok = 0)                                                                                \
        qor_dll_attached_ = 1;                                                                                \
        qor_dll_entry_record_.attach_result = ok;                                                             \
    }                                                                                                         \
    __attribute__((destructor)) static void qor_dll_process_detach_(void) {                                   \
        if (!qor_dll_attached_) return;                                                                       \
        qor_dll_attached_ = 0;                                                                                \
        QOR_DLL_TRY_(void) fn((HINSTANCE)(uintptr_t)__ehdr_start, DLL_PROCESS_DETACH, NULL);                  \
        QOR_DLL_CATCH_((void)0)                                                                               \
    }
