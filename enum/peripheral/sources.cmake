# The sources of QORPXIeP.dll, named once for the native build and the Windows build.
set(QORPXIEP_CORE_SOURCES module_table.cpp)
list(TRANSFORM QORPXIEP_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
set(QORPXIEP_SOURCES QORPXIeP.cpp setupapi_interfaces.cpp)
list(TRANSFORM QORPXIEP_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
