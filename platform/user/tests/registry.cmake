qor_add_test(qorwin_registry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/registry_format_test.cpp
  LIBS qorwin_static)
qor_add_test(qorwin_profile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_test.cpp LIBS qorwin_static)
qor_add_benchmark(qorwin_registry_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/registry_bench.cpp LIBS qorwin_static)
