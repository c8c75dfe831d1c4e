# The sources of ZNDPXIeSMu.dll (both bitnesses), named once for the native build and the Windows build.
set(ZND_SOURCES ZNDPXIeSMu.cpp lqv05_data.cpp)
list(TRANSFORM ZND_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
