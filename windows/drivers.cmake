# The three kernel drivers as PE32+ images of the native subsystem: plain WDM against MinGW-w64's
# DDK headers, no C runtime, entry DriverEntry, importing only from ntoskrnl.exe and hal.dll.
set(ddk_include ${CMAKE_FIND_ROOT_PATH}/include/ddk)
enable_language(RC)
include(version_resource.cmake)
# Wine's kernel, whose export tables the drivers' imports are checked against.
find_file(QOR_WINE_NTOSKRNL ntoskrnl.exe PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_file(QOR_WINE_HAL hal.dll PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)

function(qor_add_pe_driver target winname)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  get_filename_component(base ${winname} NAME_WE)
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${base} SUFFIX .sys)
  # Every driver shares the completion helper of drivers/common.
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES} ${root}/drivers/common/include)
  target_include_directories(${target} SYSTEM BEFORE PRIVATE ${ddk_include})
  # The few places where MinGW-w64's DDK headers fall short of the WDK's.
  target_compile_options(${target} PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/include-ddk/mingw_ddk_fixes.h
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics> -fno-stack-protector
    -fno-aggressive-loop-optimizations)
  target_link_options(${target} PRIVATE -nostdlib -Wl,--subsystem,native -Wl,--entry,DriverEntry
    -Wl,--dynamicbase -Wl,--nxcompat)
  # libgcc only for the stack probe of large frames; everything else from the kernel.
  target_link_libraries(${target} PRIVATE ntoskrnl hal gcc)
  add_test(NAME pe_imports.${target}
    COMMAND ${root}/scripts/check-pe-imports ${QOR_MINGW_OBJDUMP} $<TARGET_FILE:${target}>
      ${QOR_WINE_NTOSKRNL} ${QOR_WINE_HAL})
endfunction()

qor_add_pe_driver(qortmdrvsys QORTMDRVSYS.sys SOURCES ${QORTMDRVSYS_SOURCES}
  INCLUDES ${root}/drivers/trigger-state/include)
qor_add_pe_driver(smbhost64 smbhost64.sys SOURCES ${SMBHOST64_SOURCES} ${SMBHOST_CORE_SOURCES}
  INCLUDES ${root}/drivers/smbus/include ${root}/drivers/smbus/src)
include(${root}/drivers/smbus/version.cmake)
qor_pe_version(smbhost64 ${SMBHOST64_VERSION_INFO})
# The message table stays the platform's plain table in the image's .qormsg section (its header
# is plain C++); no RT_MESSAGETABLE resource is made from it yet.
qor_add_pe_driver(qorpxi qorpxi.sys SOURCES ${QORPXI_SOURCES}
  INCLUDES ${root}/drivers/instrument/include ${root}/platform/kernel/include)
