# Events, mutexes, waits, threads, the wait thread pool, time, and child processes.
qor_add_test(qorwin_sync_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sync_threadpool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/process_cmdline_test.cpp
  LIBS qorwin_static)

# Cross-process tests start real children; qemu-user cannot start 32-bit ones, so 64-bit only.
if(NOT QOR_M32)
  add_executable(qorwin_sync_child ${CMAKE_CURRENT_LIST_DIR}/sync_child.cpp)
  target_link_libraries(qorwin_sync_child PRIVATE qorwin)
  qor_add_test(qorwin_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp LIBS qorwin_static)
  target_compile_definitions(qorwin_process_test PRIVATE QOR_SYNC_CHILD="$<TARGET_FILE:qorwin_sync_child>")
  add_dependencies(qorwin_process_test qorwin_sync_child)
endif()

# What applications load: the shared library.
qor_add_benchmark(qorwin_sync_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/sync_bench.cpp LIBS qorwin)
