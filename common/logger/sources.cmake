# The sources of MyLogger (linked by QORPXIeTMDu.dll and QORPXIeSMDu.dll), named once for the native build and the Windows build.
# The bounded log file alone serves the trigger manager service's log too.
set(QOR_ROLLING_FILE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/rolling_file.cpp)
set(QOR_MYLOGGER_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/MyLogger.cpp ${QOR_ROLLING_FILE_SOURCES})
