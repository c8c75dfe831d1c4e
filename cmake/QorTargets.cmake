# Helpers every folder uses to declare its targets the same way.

# A GoogleTest executable, registered with ctest case by case. RESOURCE_LOCK names a resource
# (a fixed port, say) that its cases must not share with other tests running at the same time.
function(qor_add_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads
    qor_test_support ${ARG_LIBS})
  set(extra_properties "")
  if(ARG_RESOURCE_LOCK)
    set(extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "QOR_BUILD_DIR=${CMAKE_BINARY_DIR}" ${extra_properties})
endfunction()

# A Google Benchmark executable (built, not run by ctest).
function(qor_add_benchmark name)
  if(NOT QOR_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark Threads::Threads qor_test_support ${ARG_LIBS})
endfunction()

# A libFuzzer target; only with QOR_FUZZ under clang. Also registered as a short ctest run of
# RUNS inputs (20,000 unless a target's inputs are costly).
function(qor_add_fuzz name)
  cmake_parse_arguments(ARG "" "MAX_LEN;RUNS" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  if(NOT QOR_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(fuzzers ${name})
  # New inputs go to the first corpus folder: a scratch one in the build, so that a run never
  # writes into the checked-in seeds.
  set(corpus)
  if(ARG_CORPUS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus ${ARG_CORPUS})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  endif()
  add_test(NAME ${name} COMMAND ${name} -runs=${ARG_RUNS} -max_len=${ARG_MAX_LEN} ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# A deliverable DLL: an ELF shared object under its Windows file name, e.g. QORPXITrigMgr.dll.
# EXPORTS names a file listing the published functions, one a line; a test checks that the
# built module exports exactly those.
function(qor_add_dll target winname)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  get_filename_component(base ${winname} NAME_WE)
  get_filename_component(ext ${winname} EXT)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${base} SUFFIX ${ext})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  # Unique template statics would pin the module in memory, and FreeLibrary must run detach.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)
  if(ARG_EXPORTS)
    qor_check_exports(${target} ${ARG_EXPORTS})
  endif()
endfunction()

# A kernel driver module (<name>.sys), loaded by the kernel host of qorsys.
function(qor_add_driver target winname)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  get_filename_component(base ${winname} NAME_WE)
  get_filename_component(ext ${winname} EXT)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${base} SUFFIX ${ext})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  # WDM structures end in one-element arrays that drivers index past (the descriptors of a
  # CM_RESOURCE_LIST): the optimizer must not bound loops by the declared size.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-aggressive-loop-optimizations>)
  if(ARG_EXPORTS)
    qor_check_exports(${target} ${ARG_EXPORTS})
  endif()
endfunction()

# ctest case: the module's dynamic symbol table holds exactly the listed functions.
function(qor_check_exports target list_file)
  add_test(NAME exports.${target}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-exports $<TARGET_FILE:${target}> ${list_file})
endfunction()
include(QorVersion)
