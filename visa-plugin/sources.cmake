# The sources of QORPXIeVISA.dll, named once for the native build and the Windows build.
set(QORVISAPLUGIN_CORE_SOURCES plugin_rules.cpp)
list(TRANSFORM QORVISAPLUGIN_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
set(QORVISAPLUGIN_SOURCES QORPXIeVISA.cpp registers_channel.cpp)
list(TRANSFORM QORVISAPLUGIN_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
