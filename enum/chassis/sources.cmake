# The sources of QORPXIeC.dll, named once for the native build and the Windows build.
set(QORPXIEC_CORE_SOURCES chassis_tree.cpp chassis_discovery.cpp chassis_answers.cpp)
list(TRANSFORM QORPXIEC_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
set(QORPXIEC_SOURCES QORPXIeC.cpp setupapi_devices.cpp)
list(TRANSFORM QORPXIEC_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
