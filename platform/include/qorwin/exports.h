// Export names and ordinals beyond the ELF symbol table. A Windows DLL's export table may give one
// routine several names, names no C identifier can spell (decorated standard-call names such as
// "_Name@12") and ordinals; an ELF module cannot. A DLL that needs them writes, once, at file scope:
//
//     QOR_EXPORT_TABLE("301 PXISA_Thing_GetCount PXISA_Thing_GetCount\n"
//                      "304 _thing_GetCount@12 PXISA_Thing_GetCount\n")
//
// one line per export: ordinal (1 to 65535), exported name, and the exported ELF symbol that holds
// the routine. GetProcAddress reads the table from the module file when a name is not an ELF
// symbol of the module, and for every ordinal. Nothing here is exported.
#pragma once

#define QOR_EXPORT_SECTION ".qorexp"
#define QOR_EXPORT_MAGIC "QOREXP1\n"

#define QOR_EXPORT_TABLE(lines) \
    __attribute__((section(QOR_EXPORT_SECTION), used)) static const char qor_export_table_[] = QOR_EXPORT_MAGIC lines;
