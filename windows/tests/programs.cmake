# The Windows programs of the Wine tests built at either bitness: the trigger client program and the
# program that loads the system module and enumeration DLLs.
add_executable(wine_trigger_client ${CMAKE_CURRENT_LIST_DIR}/wine_trigger_client.cpp)
target_include_directories(wine_trigger_client PRIVATE ${root}/client/include)
add_executable(wine_dlls ${CMAKE_CURRENT_LIST_DIR}/wine_dlls.cpp)
target_include_directories(wine_dlls PRIVATE ${root}/sysmodule/controller/include ${root}/enum/chassis/include
  ${root}/enum/peripheral/include)
