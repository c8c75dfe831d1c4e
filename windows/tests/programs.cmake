# The Windows programs of the Wine tests built at either bitness: the trigger client program, the
# program that loads the system module and enumeration DLLs, the PXI Express trigger manager's
# client program and the stand-in system module driver it routes through.
add_executable(wine_trigger_client ${CMAKE_CURRENT_LIST_DIR}/wine_trigger_client.cpp)
target_include_directories(wine_trigger_client PRIVATE ${root}/client/include)
add_executable(wine_dlls ${CMAKE_CURRENT_LIST_DIR}/wine_dlls.cpp)
target_include_directories(wine_dlls PRIVATE ${root}/sysmodule/controller/include ${root}/enum/chassis/include
  ${root}/enum/peripheral/include)
add_executable(pxie_client ${root}/pxie-trigger/tests/pxie_client.cpp)
qor_add_pe_dll(qortestsm QORTestSM.dll EXPORTS ${CMAKE_CURRENT_LIST_DIR}/testsm.exports
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wine_testsm.cpp INCLUDES ${root}/sysmodule/controller/include)
