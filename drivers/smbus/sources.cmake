# The sources of smbhost64.sys, named once for the native build and the Windows build.
set(SMBHOST_CORE_SOURCES smbus_engine.cpp platform_info.cpp)
list(TRANSFORM SMBHOST_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
set(SMBHOST64_SOURCES smbhost64.cpp hal_access.cpp)
list(TRANSFORM SMBHOST64_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
