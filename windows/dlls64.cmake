# What ships at 64 bits only, and the trigger tool the Wine tests drive.
qor_add_pe_dll(qorvisaplugin QORPXIeVISA.dll EXPORTS ${root}/visa-plugin/exports.txt
  SOURCES ${QORVISAPLUGIN_SOURCES} ${QORVISAPLUGIN_CORE_SOURCES}
  INCLUDES ${root}/visa-plugin/include ${root}/visa-plugin/src ${root}/drivers/instrument/include
  LIBS setupapi)

add_executable(pxitrig ${root}/tools/pxitrig/src/main.cpp ${root}/tools/pxitrig/src/system_root_win32.cpp
  ${root}/tools/trigger-text/src/trigger_text.cpp ${root}/tools/trigger-text/src/trigger_args.cpp
  ${PXISA_SYSMODULE_BINDING_SOURCES} ${root}/client/binding/src/trigger_binding.cpp)
target_include_directories(pxitrig PRIVATE ${root}/client/include ${root}/client/binding/include
  ${root}/tools/trigger-text/include ${root}/drivers/trigger-state/include ${root}/sysmodule/binding/include
  ${root}/sysmodule/controller/include)
target_link_libraries(pxitrig PRIVATE advapi32)
