# Loader, DLL entry, version record and system information tests, with the test DLLs they load.
set(QOR_MODTEST_SOURCE ${CMAKE_CURRENT_LIST_DIR}/module_testdll.c)
set(QOR_MODTEST_DIR ${CMAKE_BINARY_DIR}/modtest)

# A variant of the test DLL: its file name, output folder and tag; ATTACH_FAILS makes DllMain
# refuse to attach.
function(qor_modtest_dll target winname dir tag)
  cmake_parse_arguments(ARG "ATTACH_FAILS" "" "" ${ARGN})
  add_library(${target} SHARED ${QOR_MODTEST_SOURCE})
  get_filename_component(base ${winname} NAME_WE)
  get_filename_component(ext ${winname} EXT)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${base} SUFFIX ${ext}
                                             LIBRARY_OUTPUT_DIRECTORY ${dir})
  target_compile_definitions(${target} PRIVATE QOR_MODTEST_TAG="${tag}")
  if(ARG_ATTACH_FAILS)
    target_compile_definitions(${target} PRIVATE QOR_MODTEST_ATTACH_RESULT=FALSE)
  endif()
  target_link_libraries(${target} PRIVATE qorwin)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

qor_modtest_dll(qorwin_modtest_a QorModTest.dll ${QOR_MODTEST_DIR}/a a)
qor_modtest_dll(qorwin_modtest_b QorModTest.dll ${QOR_MODTEST_DIR}/b b)
qor_modtest_dll(qorwin_modtest_exe QorModExeDir.dll ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} exe)
qor_modtest_dll(qorwin_modtest_exe_sys QorModExeDir.dll ${QOR_MODTEST_DIR}/b sys)
qor_modtest_dll(qorwin_modtest_fail QorModFail.dll ${QOR_MODTEST_DIR}/a fail ATTACH_FAILS)
qor_stamp_version(qorwin_modtest_a VERSION 1.2.3.4 PRODUCT_VERSION 5.6
  COMPANY "Kelrin \"Test\" Ltd\\Lab" DESCRIPTION "Loader test DLL")
qor_stamp_version(qorwin_modtest_fail VERSION 0.0.0.1)
qor_check_exports(qorwin_modtest_a ${CMAKE_CURRENT_LIST_DIR}/module_testdll.exports)

# A driver-shaped module: a version record and nothing else.
add_library(qorwin_modtest_drv MODULE ${CMAKE_CURRENT_LIST_DIR}/module_testdrv.c)
set_target_properties(qorwin_modtest_drv PROPERTIES PREFIX "" OUTPUT_NAME QorModDrv SUFFIX .sys
                                                    LIBRARY_OUTPUT_DIRECTORY ${QOR_MODTEST_DIR}/a)
qor_stamp_version(qorwin_modtest_drv VERSION 9.8.7)

set(QOR_MODTEST_FILES
  QOR_MODTEST_A="$<TARGET_FILE:qorwin_modtest_a>"
  QOR_MODTEST_B="$<TARGET_FILE:qorwin_modtest_b>"
  QOR_MODTEST_EXE_SYS="$<TARGET_FILE:qorwin_modtest_exe_sys>"
  QOR_MODTEST_FAIL="$<TARGET_FILE:qorwin_modtest_fail>"
  QOR_MODTEST_DRV="$<TARGET_FILE:qorwin_modtest_drv>")

foreach(area module version sysinfo)
  qor_add_test(qorwin_${area}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${area}_test.cpp LIBS qorwin)
  target_compile_definitions(qorwin_${area}_test PRIVATE ${QOR_MODTEST_FILES})
  target_include_directories(qorwin_${area}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(qorwin_${area}_test qorwin_modtest_a qorwin_modtest_b qorwin_modtest_exe
                   qorwin_modtest_exe_sys qorwin_modtest_fail qorwin_modtest_drv)
endforeach()

# The section reader against arbitrary files.
qor_add_fuzz(qorwin_module_elf_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_elf_fuzz.cpp
  LIBS qorwin_static CORPUS ${CMAKE_CURRENT_LIST_DIR}/module_elf_corpus)

qor_add_benchmark(qorwin_module_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_bench.cpp LIBS qorwin)
if(TARGET qorwin_module_bench)
  target_compile_definitions(qorwin_module_bench PRIVATE ${QOR_MODTEST_FILES})
  add_dependencies(qorwin_module_bench qorwin_modtest_a)
endif()

# The export table (ordinals and extra names) that GetProcAddress reads from a module.
qor_add_test(qorwin_export_table_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_table_test.cpp LIBS qorwin_static)
qor_add_fuzz(qorwin_export_table_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_table_fuzz.cpp LIBS qorwin_static
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/export_table_corpus)
