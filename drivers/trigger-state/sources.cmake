# The sources of QORTMDRVSYS.sys, named once for the native build and the Windows build.
set(QORTMDRVSYS_SOURCES QORTMDRVSYS.cpp)
list(TRANSFORM QORTMDRVSYS_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
