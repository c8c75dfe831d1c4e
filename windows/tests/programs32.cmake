# The 32-bit programs of the Wine tests (preset mingw32), which the mingw preset's tests run: those
# of either bitness, the PXI Express trigger manager's client program and the stand-in system
# module driver it routes through.
include(${CMAKE_CURRENT_LIST_DIR}/programs.cmake)
add_executable(pxie_client ${root}/pxie-trigger/tests/pxie_client.cpp)
qor_add_pe_dll(qortestsm QORTestSM.dll EXPORTS ${CMAKE_CURRENT_LIST_DIR}/testsm.exports
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wine_testsm.cpp INCLUDES ${root}/sysmodule/controller/include)
