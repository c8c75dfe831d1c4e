# The sources of the system module binding (linked by the service), named once for the native build
# and the Windows build.
set(PXISA_SYSMODULE_BINDING_SOURCES ${CMAKE_CURRENT_LIST_DIR}/src/sysmodule_binding.cpp)
