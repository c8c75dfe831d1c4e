# The sources of QORPXIeSMDu.dll, named once for the native build and the Windows build.
set(QORPXIESMDU_CORE_SOURCES smdu_core.cpp)
list(TRANSFORM QORPXIESMDU_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
set(QORPXIESMDU_SOURCES KlnPXIeSMDu.cpp klnsmufun.cpp)
list(TRANSFORM QORPXIESMDU_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
