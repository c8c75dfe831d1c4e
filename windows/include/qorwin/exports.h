// Export names and ordinals on Windows: the module's PE export table holds them, built from the same
// QOR_EXPORT_TABLE lines into a module-definition file (windows/CMakeLists.txt).
#pragma once

#define QOR_EXPORT_TABLE(lines)
