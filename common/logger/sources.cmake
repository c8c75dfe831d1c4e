# The sources of MyLogger (linked by QORPXIeTMDu.dll and QORPXIeSMDu.dll), named once for the native build and the Windows build.
set(QOR_MYLOGGER_SOURCES MyLogger.cpp)
list(TRANSFORM QOR_MYLOGGER_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
